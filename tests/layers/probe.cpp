// A source of a layer that reaches for one header (VORN_PROBE_HEADER): it
// compiles exactly when the header is its layer's own or a lower one's.
#include VORN_PROBE_HEADER
