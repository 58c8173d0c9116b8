// vorn_get <device> <path>...: fetches files of the phone (see
// get/getter.h).
#include "get/getter.h"

int main(int argc, char** argv) { return get_main(argc, argv); }
