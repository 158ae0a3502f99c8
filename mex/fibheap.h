#pragma once

// Fibonacci heap over opaque data items. A key heap orders its elements by the int key stored
// in each; a comparator heap orders them by a comparator over the items, so priorities may live
// outside the heap (the caller then reports a drop with fh_replacedata).
//
// Elements and heap records come from malloc; make and insert return null when it fails.

namespace quellam {

// Negative when the first item sorts first, 0 when equal, positive otherwise.
using fibheap_cmp = int (*)(void*, void*);

struct fibheap_el {
  int degree;  // number of children
  int mark;    // lost a child since it became a child itself
  fibheap_el* parent;
  fibheap_el* child;  // one element of the circular child list
  fibheap_el* left;   // neighbours in its circular list (itself when alone)
  fibheap_el* right;
  int key;  // priority in a key heap
  void* data;
};

// A root of degree d heads at least F(d + 2) elements (F the Fibonacci numbers), so a heap of at
// most INT_MAX elements has no degree above 44.
inline constexpr int kFibheapDegreeSlots = 46;

struct fibheap {
  fibheap_cmp cmp;
  int count;
  int degree_limit;  // last slot of degree_table in use; -1 until the first consolidation
  // Consolidation table. Held in the record so that extraction never allocates.
  fibheap_el* degree_table[kFibheapDegreeSlots];
  fibheap_el* min;
  fibheap_el* root;  // an element of the circular root list
  void* neginf;      // item sorting before every other; used by fh_delete in a comparator heap
  unsigned key_heap : 1;
};

fibheap* fh_makeheap();
fibheap* fh_makekeyheap();
fibheap_cmp fh_setcmp(fibheap* h, fibheap_cmp cmp);
void* fh_setneginf(fibheap* h, void* data);
bool fh_isempty(const fibheap* h);

fibheap_el* fh_insert(fibheap* h, void* data);
fibheap_el* fh_insertkey(fibheap* h, int key, void* data);

void* fh_min(const fibheap* h);
// INT_MIN when empty.
int fh_minkey(const fibheap* h);
// Null when empty.
void* fh_extractmin(fibheap* h);

// The replace operations only lower a priority: raising one aborts. In a comparator heap,
// passing an element's own data re-establishes its order after its outside priority dropped.
void* fh_replacekeydata(fibheap* h, fibheap_el* x, int key, void* data);
void* fh_replacedata(fibheap* h, fibheap_el* x, void* data);
int fh_replacekey(fibheap* h, fibheap_el* x, int key);
void* fh_delete(fibheap* h, fibheap_el* x);

// Merges h2 into h1 (or h1 into h2 when h1 is empty) and releases the other record.
fibheap* fh_union(fibheap* h1, fibheap* h2);
// Releases the heap and every element still in it.
void fh_deleteheap(fibheap* h);

// Largest degree a root can reach in a heap of count elements.
int fh_maxdegree(int count);

}  // namespace quellam
