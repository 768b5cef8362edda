// Serial devices on termios: raw mode, the standard speeds, character size,
// stop bits and parity; reads wait for at least one byte.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "core/common/runtime/error.h"
#include "core/plugins/tolvan-plugin-remote-control/core/serial/serial.h"

namespace tolvan::remotecontrol::serial {

namespace {

// Maps a rate to its termios constant. A rate outside the table throws, and so does 0, the default
// in SerialConfig.
speed_t Speed(int rate) {
  static const std::map<int, speed_t> kRates = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  auto it = kRates.find(rate);
  if (it == kRates.end()) throw Error("Unrecognized baud rate");
  return it->second;
}

// 0 counts as unset and gives 8 bits; other values outside 5 to 8 throw.
tcflag_t CharSize(int bits) {
  switch (bits == 0 ? 8 : bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    case 8: return CS8;
  }
  throw Error("unsupported serial data size");
}

}  // namespace

LineSettings ParseLineSettings(const SerialConfig& conf) {
  LineSettings l;
  l.speed = Speed(conf.baudRate);
  l.charSize = CharSize(conf.dataBits);
  // Only these exact capital letters count: "e", "even" and an empty text fall through and leave
  // l.parity at 0, no parity.
  if (conf.parity == "E") {
    l.parity = PARENB;
  } else if (conf.parity == "O") {
    l.parity = PARENB | PARODD;
  } else if (conf.parity == "M" || conf.parity == "S") {
    throw Error("unsupported parity setting");  // mark and space parity
  }
  // Any value but 2, such as 0 or 3, gives one stop bit.
  l.twoStopBits = conf.stopBits == 2;
  return l;
}

net::ConnPtr OpenPort(const SerialConfig& conf) {
  LineSettings l = ParseLineSettings(conf);
  // O_NOCTTY keeps the device from becoming the process's controlling terminal, and O_CLOEXEC
  // keeps programs started later from inheriting it.
  int fd = ::open(conf.port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw Error("open " + conf.port + ": " + ErrnoText(errno));
  struct termios t {};
  if (::tcgetattr(fd, &t) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    throw Error("tcgetattr " + conf.port + ": " + ErrnoText(e));
  }
  ::cfmakeraw(&t);
  // cfmakeraw leaves CS8 set, and the sizes are values of one bit field, so adding CS7 without
  // clearing CSIZE would still mean 8 bits. With CRTSCTS off there is no hardware flow control.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= l.charSize | l.parity | CREAD | CLOCAL;  // receiver on, modem lines ignored
  if (l.twoStopBits) t.c_cflag |= CSTOPB;
  t.c_iflag |= IGNPAR;  // bytes with parity errors are dropped
  // With VMIN 1 and VTIME 0 a read blocks without a time limit until a byte arrives, so a quiet
  // device is not mistaken for the end of input.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, l.speed);
  ::cfsetospeed(&t, l.speed);
  if (::tcsetattr(fd, TCSANOW, &t) != 0) {
    int e = errno;
    ::close(fd);
    throw Error("tcsetattr " + conf.port + ": " + ErrnoText(e));
  }
  // From here on the returned connection has charge of fd; the error paths above close it
  // themselves.
  return net::AdoptFd(fd, false);
}

std::vector<std::string> ListPorts(const std::string& devDir) {
  std::vector<std::string> out;
  for (const char* pattern : {"ttyS*", "ttyUSB*", "ttyACM*", "ttyAMA*", "rfcomm*"}) {
    glob_t g{};
    std::string full = devDir + "/" + pattern;
    // Finding no match is a nonzero result too, so a pattern without devices simply adds nothing.
    if (::glob(full.c_str(), 0, nullptr, &g) == 0) {
      // The names are copied because globfree releases gl_pathv.
      std::vector<std::string> names(g.gl_pathv, g.gl_pathv + g.gl_pathc);
      std::sort(names.begin(), names.end());  // byte order: ttyS10 before ttyS2
      for (auto& n : names) {
        struct stat st;
        if (::stat(n.c_str(), &st) == 0) out.push_back(n);
      }
    }
    ::globfree(&g);
  }
  return out;
}

}  // namespace tolvan::remotecontrol::serial
