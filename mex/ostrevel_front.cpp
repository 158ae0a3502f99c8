/*
 * Runs a best-first shortest-path search (Dijkstra's order, or A* when H is bound) over a graph in
 * compressed columns, through the global bindings set before each call. ostrevel resets D, S and
 * heap_pool, opens every start point at distance 0, then repeatedly extracts the vertex of
 * smallest key, marks it dead and relaxes its outgoing edges. The Fibonacci heap stores vertex
 * indices in its data pointers and orders them by reading D and H when it compares, so an open
 * vertex's D may only be lowered together with a re-sift through its heap_pool element.
 */
#include "mex/ostrevel_front.h"

#include <cstdint>

namespace quellam {

const double* W;
const mwIndex* irs;
const mwIndex* jcs;
mwSize n;
const double* start_points;
mwSize nb_start_points;
double nb_iter_max;
const double* H;
double* D;
signed char* S;
fibheap_el** heap_pool;
bool* is_end_point;

namespace {

// The heap's data slot carries a vertex index as an integer, never a real pointer; item_vertex
// turns it back.
void* vertex_item(mwIndex v) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v)); }
mwIndex item_vertex(void* data) {
  return static_cast<mwIndex>(reinterpret_cast<std::uintptr_t>(data));
}

// The order of compare_points, used by the heap's code where it is called, so that the
// comparison is inlined.
struct VertexOrder {
  static int compare(mwIndex a, mwIndex b) {
    // The key is the distance plus the heuristic when H is bound: D = 3 and H = 2 give 5, and with
    // no H the key is 3.
    const double ka = H != nullptr ? D[a] + H[a] : D[a];
    const double kb = H != nullptr ? D[b] + H[b] : D[b];
    if (ka < kb) return -1;
    if (ka == kb) return 0;
    return 1;
  }
  int operator()(const fibheap_el* a, const fibheap_el* b) const {
    return compare(item_vertex(a->data), item_vertex(b->data));
  }
};

void* host_allocate(std::size_t bytes) { return mxMalloc(bytes); }

}  // namespace

int compare_points(void* p, void* q) {
  return VertexOrder::compare(item_vertex(p), item_vertex(q));
}

void check_heap(mwIndex v) {
  for (mwIndex i = 0; i < static_cast<mwIndex>(n); ++i) {
    if (heap_pool[i] != nullptr && VertexOrder::compare(i, v) < 0) {
      mexErrMsgTxt("Problem with heap.\n");
    }
  }
}

void ostrevel(ostrevel_filter filter) {
  // Set before fh_makeheap, so the heap and all its elements are allocated with mxMalloc and
  // released with mxFree.
  fh_setallocator({host_allocate, mxFree});
  fibheap* heap = fh_makeheap();
  if (heap == nullptr) mexErrMsgTxt("Out of memory.");
  fh_setcmp(heap, compare_points);
  for (mwIndex i = 0; i < static_cast<mwIndex>(n); ++i) {
    D[i] = kUnreached;
    S[i] = kFar;
    heap_pool[i] = nullptr;
  }

  auto open = [&](mwIndex v, double distance) {
    D[v] = distance;
    S[v] = kOpen;
    heap_pool[v] = fh_insert(heap, vertex_item(v), VertexOrder{});
    if (heap_pool[v] == nullptr) mexErrMsgTxt("Out of memory.");
  };
  for (mwIndex k = 0; k < static_cast<mwIndex>(nb_start_points); ++k) {
    const auto v = static_cast<mwIndex>(start_points[k]);
    // Every distance starts at kUnreached and open sets 0, so a repeated start point finds 0: for
    // start points {0, 2, 0}, the third entry raises.
    if (D[v] == 0) mexErrMsgTxt("start_points should not contain duplicates.");
    open(v, 0);
  }

  mwSize settled = 0;
  bool end_reached = false;
  while (!fh_isempty(heap) && settled < nb_iter_max && !end_reached) {
    const mwIndex a = item_vertex(fh_extractmin(heap, VertexOrder{}));
    // Cleared at once, so check_heap and the kOpen case see that a is no longer in the heap.
    heap_pool[a] = nullptr;
#ifdef OSTREVEL_CHECK_HEAP
    check_heap(a);
#endif
    S[a] = kDead;
    ++settled;
    // The neighbours of an end vertex are still relaxed.
    end_reached = is_end_point[a];

    for (mwIndex j = jcs[a]; j < jcs[a + 1]; ++j) {
      const mwIndex c = irs[j];
      // Unsigned, so that a negative index (mwIndex is signed in some hosts) is out of range.
      if (static_cast<std::uintmax_t>(c) >= static_cast<std::uintmax_t>(n)) continue;
      if (filter != nullptr && !filter(c, c)) continue;
      // W[j] is the weight of edge j, which leaves a and enters c.
      const double distance = D[a] + W[j];
      switch (S[c]) {
        case kDead:
          // A settled vertex can still be lowered, through a negative weight or an inconsistent
          // heuristic. It is updated and warned about but never reopened, so its own neighbours
          // keep their older distances.
          if (distance < D[c]) {
            mexWarnMsgTxt("The update is not monotone");
            D[c] = distance;
          }
          break;
        case kOpen:
          if (distance < D[c]) {
            if (heap_pool[c] == nullptr) mexErrMsgTxt("Error in heap pool allocation.");
            D[c] = distance;
            // D[c] must be lowered first: the same data is passed back, so the element is
            // re-sifted under the new key read from D.
            fh_replacedata(heap, heap_pool[c], heap_pool[c]->data, VertexOrder{});
          }
          break;
        case kFar:
          if (D[c] != kUnreached) mexErrMsgTxt("Distance must be initialized to Inf");
          open(c, distance);
          break;
        default:
          mexErrMsgTxt("Unkwnown state.");
      }
    }
  }
  fh_deleteheap(heap);
}

}  // namespace quellam
