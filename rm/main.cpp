// vorn_rm [OPTIONS] DEVICE PATH: deletes a file or an empty folder of the
// phone (see rm/remover.h).
#include "rm/remover.h"

int main(int argc, char** argv) { return rm_main(argc, argv); }
