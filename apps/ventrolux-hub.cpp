// ventrolux-hub: the desktop hub (window, tray, single instance per profile).
#include "hub/app.hpp"

int main(int argc, char** argv) { return korvane::hub::run(argc, argv); }
