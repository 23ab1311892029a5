#include "zel-proxy/startup.h"

#include <unistd.h>

namespace zel::app {
int main(int, char**) {
  for (;;) pause();
}
}  // namespace zel::app
