// Starts "sleep 60" with ExecProcess from a thread that ends at once, prints
// the child's pid and waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "core/common/util/executil/executil.h"

int main() {
  tolvan::executil::ProcessPtr child;
  std::thread([&] { child = tolvan::executil::ExecProcess("sleep", {"60"}); }).join();
  std::printf("%d\n", int(child->Pid()));
  std::fflush(stdout);
  for (;;) pause();
}
