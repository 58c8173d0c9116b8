// vorn_mv [OPTIONS] DEVICE SOURCE DEST: moves or renames on the phone (see
// mv/mover.h).
#include "mv/mover.h"

int main(int argc, char** argv) { return mv_main(argc, argv); }
