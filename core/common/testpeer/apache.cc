/*
 * Starts a private Apache for tests: it prepares folders, certificates and a password file, writes
 * httpd.conf, launches the server and waits until both ports accept connections. Everything lives
 * under one temporary folder, whose path is repeated throughout the configuration. Construction
 * throws if the server exits or does not come up in time, and destruction stops the process.
 */
#include "core/common/testpeer/apache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/common/tls/testcert.h"
#include "core/common/util/digest.h"
#include "core/common/util/util.h"

namespace tolvan::testpeer {

Apache::Apache() {
  const std::string httpd = FindProgram({"apache2", "httpd"}, {"/usr/sbin"});
  RunAs as = Unprivileged();
  runAs_ = as;
  dir_ = std::make_unique<TempDir>("apache", as);
  const std::string d = dir_->path();
  auto certs = tls::testcert::Make(d);
  caPem_ = certs.caPem;
  // "dav", "nomove" and "git" hold served content, and "run" takes the pid, lock and socket files.
  // With mode 0700 only the owner gets in, so ownership must pass to the account the server runs
  // as.
  for (const char* sub : {"dav", "nomove", "run", "git"}) {
    std::string p = d + "/" + sub;
    ::mkdir(p.c_str(), 0700);
    if (as.drop && ::chown(p.c_str(), as.uid, as.gid) != 0) throw std::runtime_error("chown " + p);
  }
  // This process made the key and certificate, but the server opens them under its own account.
  for (const char* f : {"server.key", "server.pem"})
    if (as.drop && ::chown((d + "/" + f).c_str(), as.uid, as.gid) != 0) throw std::runtime_error("chown");
  // {SHA} passwords need no tool of their own.
  dir_->Write("htpasswd", user() + ":{SHA}" + util::Base64StdEncode(util::Sha1Sum(password())) + "\n", 0644);

  port_ = FreePort();
  tlsPort_ = FreePort();
  while (tlsPort_ == port_) tlsPort_ = FreePort();
  const std::string mods = "/usr/lib/apache2/modules/";
  std::ostringstream c;
  c << "ServerRoot \"" << d << "\"\n"
    << "ServerName 127.0.0.1\n"
    << "PidFile " << d << "/run/httpd.pid\n"
    << "ErrorLog " << d << "/error.log\nLogLevel warn\n"
    << "Mutex file:" << d << "/run default\n";
  // Each name fills both parts of the line: "dav" gives "LoadModule dav_module" followed by the
  // path of mod_dav.so.
  for (const char* m : {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic", "alias",
                        "dav", "dav_fs", "ssl", "socache_shmcb", "mime", "cgid", "env"})
    c << "LoadModule " << m << "_module " << mods << "mod_" << m << ".so\n";
  // Only the second port gets a virtual host with TLS. A request for /git/x.git/info/refs runs
  // git-http-backend with /x.git/info/refs as the path, which it looks up under GIT_PROJECT_ROOT;
  // GIT_HTTP_EXPORT_ALL spares each repository its own export marker file.
  c << "TypesConfig /dev/null\n"
    << "Listen 127.0.0.1:" << port_ << "\n"
    << "Listen 127.0.0.1:" << tlsPort_ << "\n"
    << "DAVLockDB " << d << "/run/davlock\n"
    << "DocumentRoot " << d << "/run\n"
    << "SSLSessionCache none\n"
    << "<VirtualHost 127.0.0.1:" << tlsPort_ << ">\n"
    << "  SSLEngine on\n  SSLCertificateFile " << d << "/server.pem\n  SSLCertificateKeyFile " << d << "/server.key\n"
    << "</VirtualHost>\n"
    << "Alias /dav " << d << "/dav\n"
    << "Alias /nomove " << d << "/nomove\n"
    << "<Directory " << d << ">\n  Require all granted\n</Directory>\n"
    << "<Location /dav>\n  DAV On\n  AuthType Basic\n  AuthName dav\n  AuthUserFile " << d << "/htpasswd\n"
    << "  Require valid-user\n</Location>\n"
    << "<Location /nomove>\n  DAV On\n  AuthType Basic\n  AuthName dav\n  AuthUserFile " << d << "/htpasswd\n"
    << "  <Limit MOVE>\n    Require all denied\n  </Limit>\n  <LimitExcept MOVE>\n    Require valid-user\n  </LimitExcept>\n"
    << "</Location>\n"
    << "ScriptSock " << d << "/run/cgisock\n"
    << "SetEnv GIT_PROJECT_ROOT " << d << "/git\n"
    << "SetEnv GIT_HTTP_EXPORT_ALL 1\n"
    << "ScriptAlias /git/ /usr/lib/git-core/git-http-backend/\n"
    << "<Location /git>\n  AuthType Basic\n  AuthName git\n  AuthUserFile " << d << "/htpasswd\n"
    << "  Require valid-user\n</Location>\n";
  dir_->Write("httpd.conf", c.str(), 0644);

  ProcessOptions o;
  o.runAs = as;
  o.workDir = d;
  o.logFile = d + "/stdout.log";
  o.env = {{"APACHE_RUN_DIR", d + "/run"}, {"APACHE_LOCK_DIR", d + "/run"}, {"APACHE_LOG_DIR", d}};
  // FOREGROUND keeps httpd from detaching, so proc_ stays the server's first process and Running
  // and Stop act on it.
  proc_ = std::make_unique<Process>(std::vector<std::string>{httpd, "-f", d + "/httpd.conf", "-DFOREGROUND"}, o);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(WaitPort(port_, std::chrono::milliseconds(200)) && WaitPort(tlsPort_, std::chrono::milliseconds(200)))) {
    // A server that died, for example over a bad configuration line, is reported at once without
    // using up the 60 seconds, with the ends of both logs in the message.
    if (!proc_->Running() || std::chrono::steady_clock::now() > until)
      throw std::runtime_error("apache did not start:\n" + Tail(d + "/error.log") + Tail(d + "/stdout.log"));
  }
}

Apache::~Apache() {
  if (proc_) proc_->Stop(std::chrono::seconds(10));
}

Apache& Apache::Shared() {
  // Stopped at the binary's end: the kill a dying test binary leaves its
  // children reaches only Apache's first process, and its workers would keep
  // the port (a later binary's fixed port among them).
  static Apache a;
  return a;
}

}  // namespace tolvan::testpeer
