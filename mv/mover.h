// vorn_mv: moves or renames files and folders on the phone, by the steps
// of vorn_cp (cp/copier.h) with `move`: by ACTION where the phone has it
// (one request, folders too), else a file through the computer (GET, PUT
// under the new name with the old Time, the size confirmed by a listing)
// and only then the source deleted. A folder moves by ACTION only.
//
// Results:
//   mv_main  the exit status: 0 every SOURCE moved (or passed over by
//            -n); 1 a wrong command line, a device that cannot be opened
//            or a bit rate the line refused; -1 every other failure, after
//            its "ERR: " lines; 99 after an interrupt
#pragma once

void mv_usage();
int mv_main(int argc, char** argv);
