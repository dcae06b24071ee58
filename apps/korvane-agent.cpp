#include "service/main.hpp"

int main(int argc, char** argv) { return korvane::service::main(argc, argv); }
