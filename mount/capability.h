// The phone's free memory and longest name from its capability object (the OBEX object of
// type "x-obex/capability", an XML document). Each storage the phone has
// is a Memory element in General, with Free and Used byte counts:
//
//   <Capability><General> ...
//     <Memory><MemType>DEV</MemType><Free>1048576</Free><Used>3145728</Used>
//       <FileNLen>64</FileNLen></Memory>
//     <Memory><MemType>MMC</MemType><Free>...</Free></Memory>
//   </General> ... </Capability>
//
// The counts of every Memory element that gives Free are added up; a Memory
// element whose Free or Used is no plain decimal number (blanks around it
// allowed) counts as giving none.
//
// Result: capability_memory is true when the document is well-formed and
// at least one Memory element gives its Free count: *m holds the sums, and
// m->total is known (has_total) only when every such element gave Used too.
// False otherwise, *m then zero (the free memory is unknown).
//
// capability_nameMax is true when the document is well-formed and some
// Memory element in General gives a FileNLen above 0 (a plain number, as
// the counts): *max the shortest of them (bytes of the name; a folder of
// any memory may be the one written). False otherwise, *max then 0. A
// FileNLen that does not read leaves the counts of its Memory alone.
#pragma once

#include <cstdint>
#include <string>

struct capability_memory_info {
  uint64_t free = 0;
  bool has_total = false;
  uint64_t total = 0;  // free + used
};

bool capability_memory(const std::string& xml, capability_memory_info* m);
bool capability_nameMax(const std::string& xml, uint32_t* max);
