// vorn_cp [OPTIONS] DEVICE SOURCE DEST: copies on the phone (see
// cp/copier.h).
#include "cp/copier.h"

int main(int argc, char** argv) { return cp_main(argc, argv); }
