// placeholder so the library is never empty
namespace korvane { int korvane_build_marker = 0; }
