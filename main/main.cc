#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "core/common/http/static.h"
#include "core/common/runtime/log.h"
#include "core/plugins/tolvan-agent-plugin/plugin/master/master.h"
#include "main/backend.h"

const tolvan::http::EmbeddedFile* tolvan_web_files(size_t* count);

int main() {
  // Writes to a peer that went away fail with an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  try {
    size_t count = 0;
    const auto* files = tolvan_web_files(&count);
    tolvan::master::SetPublicStaticFS(tolvan::http::FileTree::FromEmbedded(files, count)->Sub("dist"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "panic: %s\n", e.what());
    return 2;
  }
  tolvan::main::TolvanStart();
  tolvan::log::Flush();
  std::fflush(stdout);
  // Tasks may still hold connections; nothing they do matters once the shutdown work is done.
  std::_Exit(0);
}
