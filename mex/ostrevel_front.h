#pragma once

// The shortest-path front of the ostrevel plug-in over the bindings of the current call. The
// MEX gateway (ostrevel.cpp) binds the call's inputs and outputs; a test binds its own.
//
// Every buffer of a call is the host's (mxMalloc, and the heap through its allocator), so a
// host error raised anywhere in the front leaks nothing: the host takes them back.

#include "mex.h"
#include "mex/fibheap.h"

namespace quellam {

inline constexpr double kUnreached = 1e9;
inline constexpr signed char kFar = 1;
inline constexpr signed char kOpen = 0;
inline constexpr signed char kDead = -1;

// Whether a neighbour may be reached; given the neighbour's index twice.
using ostrevel_filter = bool (*)(mwIndex, mwIndex);

// Bindings of the current call, read by the front and by the heap's comparator.
extern const double* W;
extern const mwIndex* irs;
extern const mwIndex* jcs;  // n + 1 column starts: column a lists the edges leaving vertex a
extern mwSize n;
extern const double* start_points;
extern mwSize nb_start_points;
extern double nb_iter_max;  // truncated toward zero
extern const double* H;     // heuristic per vertex, or null
extern double* D;
// The states, one byte per vertex while the front runs: the relaxation reads the state of
// every neighbour, and a byte array stays in the caches where a double array does not.
extern signed char* S;
extern fibheap_el** heap_pool;  // the element of each vertex in the heap, else null
// Marks the end vertices, so the stop test does not scan the end list on every settle.
extern bool* is_end_point;

// The heap's order: key(v) = D[v] + H[v] (or D[v]), read when compared.
int compare_points(void* p, void* q);

// Diagnostic: raises "Problem with heap.\n" when a vertex still in the heap has a smaller key
// than v.
void check_heap(mwIndex v);

// Sets every distance and state, then settles vertices from the start points in order of key
// until the heap is empty, nb_iter_max vertices are settled or an end vertex is settled.
// Raises the host's error on a duplicate start point or a broken state.
void ostrevel(ostrevel_filter filter);

}  // namespace quellam
