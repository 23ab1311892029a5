/*
 * Passes the command line to zel::app::main and returns its status.
 */
#include "zel-proxy/startup.h"

int main(int argc, char** argv) {
  return zel::app::main(argc, argv);
}
