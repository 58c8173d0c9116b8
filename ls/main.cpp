// vorn_ls <device> <path>: lists one folder of the phone (see ls/lister.h).
#include "ls/lister.h"

int main(int argc, char** argv) { return ls_main(argc, argv); }
