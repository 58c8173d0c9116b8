// vorn_backup [OPTIONS] DEVICE DIR: keeps the phone's messages and files in
// DIR (see backup/backer.h).
#include "backup/backer.h"

int main(int argc, char** argv) { return backup_main(argc, argv); }
