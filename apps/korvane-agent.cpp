#include "platform/windows_edge.hpp"
#include "service/main.hpp"

int main(int argc, char** argv) {
  korvane::platform::use_utf8_console();
  korvane::platform::Utf8Arguments args(argc, argv);
  return korvane::service::main(args.argc(), args.argv());
}
