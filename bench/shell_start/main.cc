// shell_start_bench [runs]: start to visible. tolvan-test is started (it
// starts the stub backend itself, like the real one) and timed from exec until
// its window shows the placeholder page painted; MiniBrowser, WebKitGTK's own
// browser, is timed the same way on the same address, the stub already
// listening. The two take turns on one X server (Xvfb with openbox), after one
// untimed start of each. Prints the median and best of each and their ratio.
//
// "Painted" is read from the screen, the same way for both programs: the root
// window's pixels (Xvfb has no compositor, so they are what is shown) are
// read with XGetImage every few milliseconds until enough of them have the
// placeholder's page background, #f4f6f9, a colour nothing else on this screen
// has (the window manager's frames, the shell's splash and MiniBrowser's
// toolbar are other colours). Neither program needs to cooperate, and a
// window that is mapped but not yet painted does not count.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "core/common/testpeer/testpeer.h"
#include "core/common/testpeer/xvfb.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tolvan;

namespace {

using bench::ChildCpuSeconds;
using bench::Eventually;
using bench::Median;
using bench::Seconds;

constexpr unsigned long kPageBackground = 0xf4f6f9;
// About a 200 x 200 square: far less than either window's page area, far more
// than any stray run of that colour.
constexpr long kEnoughPixels = 40000;
const char* const kMiniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";


long CountBackground(const XImage* img) {
  long n = 0;
  if (img->bits_per_pixel == 32 && img->red_mask == 0xff0000 && img->blue_mask == 0xff) {
    for (int y = 0; y < img->height; y++) {
      auto* row = reinterpret_cast<const uint32_t*>(img->data + size_t(y) * size_t(img->bytes_per_line));
      for (int x = 0; x < img->width; x++) n += (row[x] & 0xffffff) == kPageBackground;
    }
  } else {
    for (int y = 0; y < img->height; y++) {
      for (int x = 0; x < img->width; x++) {
        n += (XGetPixel(const_cast<XImage*>(img), x, y) & 0xffffff) == kPageBackground;
      }
    }
  }
  return n;
}

// Reads the whole screen. Through shared memory where the server offers it:
// a plain XGetImage of 1920 x 1080 takes tens of milliseconds on a busy
// machine, too coarse to time a start by and a load on the programs timed.
class ScreenReader {
 public:
  explicit ScreenReader(Display* d) : d_(d), root_(DefaultRootWindow(d)) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, root_, &a);
    w_ = a.width;
    h_ = a.height;
    if (!XShmQueryExtension(d)) return;
    img_ = XShmCreateImage(d, a.visual, unsigned(a.depth), ZPixmap, nullptr, &shm_, unsigned(w_), unsigned(h_));
    if (!img_) return;
    shm_.shmid = shmget(IPC_PRIVATE, size_t(img_->bytes_per_line) * size_t(img_->height), IPC_CREAT | 0600);
    shm_.shmaddr = img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    bool attached = shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &shm_);
    XSync(d, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
    if (!attached) {
      if (shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
      img_->data = nullptr;
      XDestroyImage(img_);
      img_ = nullptr;
    }
  }
  ~ScreenReader() {
    if (!img_) return;
    XShmDetach(d_, &shm_);
    XSync(d_, False);
    shmdt(shm_.shmaddr);
    img_->data = nullptr;
    XDestroyImage(img_);
  }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;
  bool shared() const { return img_ != nullptr; }

  // The screen's pixels of the page background colour.
  long PagePixels() {
    if (img_) return XShmGetImage(d_, root_, img_, 0, 0, AllPlanes) ? CountBackground(img_) : 0;
    XImage* img = XGetImage(d_, root_, 0, 0, unsigned(w_), unsigned(h_), AllPlanes, ZPixmap);
    if (!img) return 0;
    long n = CountBackground(img);
    XDestroyImage(img);
    return n;
  }

 private:
  Display* d_;
  Window root_;
  int w_ = 0, h_ = 0;
  XImage* img_ = nullptr;
  XShmSegmentInfo shm_{};
};

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return open;
}

struct Figures {
  std::vector<double> seconds, cpu;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int port = TOLVAN_SHELL_TEST_PORT;
  testpeer::PortLock lock{uint16_t(port)};
  testpeer::Xvfb x(1920, 1080, true);
  std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(x.display().c_str()), XCloseDisplay);
  Display* display = connection.get();
  if (!display) {
    std::fprintf(stderr, "cannot open %s\n", x.display().c_str());
    return 1;
  }
  ScreenReader screen(display);
  testpeer::TempDir home("shell-start-bench");
  std::string version = home.path() + "/.tolvan/.tolvan-cn/runtime/versions/506";
  fs::create_directories(version + "/pages");
  fs::copy_file(TOLVAN_SHELL_STUB, version + "/tolvan-backend");
  fs::copy_file(TOLVAN_PLACEHOLDER_PAGE, version + "/pages/index.html");
  std::ofstream(version + "/entry.json") << R"({"relativeExecutable":"tolvan-backend"})";
  std::ofstream(home.path() + "/.tolvan/.tolvan-cn/runtime/current.production.json")
      << R"({"entryPath":"versions/506/entry.json","version":506})";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";

  testpeer::ProcessOptions opt;
  opt.env = {{"DISPLAY", x.display()}, {"HOME", home.path()}};
  opt.workDir = home.path();

  // One start: from exec until the page shows, then the program is ended and
  // the screen and port are clear again. Returns the seconds, or < 0.
  auto once = [&](bool shell, Figures* into) -> double {
    std::unique_ptr<testpeer::Process> stub;
    if (!shell) {
      testpeer::ProcessOptions so;
      so.workDir = version;
      so.logFile = home.path() + "/stub.log";
      stub = std::make_unique<testpeer::Process>(std::vector<std::string>{TOLVAN_SHELL_STUB}, so);
      if (!Eventually([&] { return PortOpen(port); }, 30s)) {
        std::fprintf(stderr, "the stub did not listen\n");
        return -1;
      }
    }
    testpeer::ProcessOptions o = opt;
    o.logFile = home.path() + (shell ? "/shell.log" : "/minibrowser.log");
    double cpu0 = ChildCpuSeconds();
    auto t0 = Clock::now();
    auto program = std::make_unique<testpeer::Process>(
        shell ? std::vector<std::string>{TOLVAN_SHELL_PROGRAM} : std::vector<std::string>{kMiniBrowser, url}, o);
    bool shown = Eventually([&] { return screen.PagePixels() >= kEnoughPixels; }, 60s, 10ms);
    double took = Seconds(Clock::now() - t0);
    program->Stop(10s);
    program.reset();
    double cpu = ChildCpuSeconds() - cpu0;
    if (stub) stub->Stop(10s);
    if (!shown) {
      std::fprintf(stderr, "%s showed no page\n%s\n", shell ? "the shell" : "MiniBrowser", testpeer::Tail(o.logFile).c_str());
      return -1;
    }
    // The next start begins on a clear screen with a free port (the shell's
    // backend ends with it).
    if (!Eventually([&] { return screen.PagePixels() == 0 && !PortOpen(port); }, 30s)) {
      std::fprintf(stderr, "the screen or the port did not clear\n");
      return -1;
    }
    if (into) {
      into->seconds.push_back(took);
      into->cpu.push_back(cpu);
    }
    return took;
  };

  auto g0 = Clock::now();
  for (int i = 0; i < 20; i++) screen.PagePixels();
  std::printf("one look at the screen: %.1f ms (%s)\n", Seconds(Clock::now() - g0) / 20 * 1e3,
              screen.shared() ? "shared memory" : "XGetImage");
  Figures shellRuns, miniRuns;
  double warmShell = once(true, nullptr), warmMini = once(false, nullptr);
  if (warmShell < 0 || warmMini < 0) return 1;
  std::printf("untimed first starts: shell %.3f s, MiniBrowser %.3f s\n", warmShell, warmMini);
  for (int i = 0; i < runs; i++) {
    double m = once(false, &miniRuns), s = once(true, &shellRuns);
    if (m < 0 || s < 0) return 1;
    std::printf("run %d: MiniBrowser %.3f s, shell %.3f s\n", i + 1, m, s);
    std::fflush(stdout);
  }
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  double sm = Median(shellRuns.seconds), mm = Median(miniRuns.seconds);
  std::printf("shell        median %.3f s, best %.3f s, CPU median %.2f s a start\n", sm, best(shellRuns.seconds),
              Median(shellRuns.cpu));
  std::printf("MiniBrowser  median %.3f s, best %.3f s, CPU median %.2f s a start\n", mm, best(miniRuns.seconds),
              Median(miniRuns.cpu));
  std::printf("ratio        median %.2f, best %.2f (goal: at most 1.5)\n", sm / mm,
              best(shellRuns.seconds) / best(miniRuns.seconds));
  return 0;
}
