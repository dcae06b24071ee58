// Entry of the headless agent: options, profile, config file, then the collection cycle
// in the foreground until interrupted.
#pragma once

namespace korvane::service {
int main(int argc, char** argv);
}
