#pragma once

// Fibonacci heap over opaque data items. A key heap orders its elements by the int key stored
// in each; a comparator heap orders them by a comparator over the items, so priorities may live
// outside the heap (the caller then reports a drop with fh_replacedata).
//
// The operations that compare are templates over the ordering, so that a caller whose order is
// known where it calls them has it inlined (the overloads taking an order); the plain fh_
// functions order by the heap's key or comparator pointer.
//
// Heap records come from the heap allocator (malloc unless set); elements from chunks of it
// that the heap keeps, so that an insertion rarely allocates and an extraction never frees.
// Make and insert return null when memory runs out.

#include <cstddef>
#include <cstdlib>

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

// Elements per chunk of a heap's element store.
inline constexpr int kFibheapChunkElements = 1024;

struct fibheap_chunk {
  fibheap_chunk* next;
  fibheap_el elements[kFibheapChunkElements];
};

struct fibheap {
  fibheap_cmp cmp;
  int count;
  int degree_limit;  // last slot of degree_table in use; -1 until the first consolidation
  long long degree_limit_count;  // the element count from which degree_limit is too small
  // Consolidation table. Held in the record so that extraction never allocates.
  fibheap_el* degree_table[kFibheapDegreeSlots];
  fibheap_el* min;
  fibheap_el* root;  // an element of the circular root list
  void* neginf;      // item sorting before every other; used by fh_delete in a comparator heap
  unsigned key_heap : 1;
  // Element store: released elements (linked through right), then the unused tail of the
  // newest chunk.
  fibheap_el* spare;
  fibheap_chunk* chunks;  // newest first
  int chunk_used;         // elements handed out of the newest chunk
};

// Where heap records and element chunks come from. A MEX plug-in sets its host's allocator,
// which takes back what a call allocated when a host error ends the call.
struct fibheap_allocator {
  void* (*allocate)(std::size_t bytes);
  void (*release)(void* memory);
};
// Returns the allocator in force before.
fibheap_allocator fh_setallocator(fibheap_allocator allocator);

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
// Raises degree_limit to what the heap's count can reach (at least 8).
void fh_size_degree_table(fibheap* h);

// The order of the plain fh_ functions: the keys of a key heap, else the comparator.
struct fibheap_order {
  const fibheap* h;
  int operator()(const fibheap_el* a, const fibheap_el* b) const {
    if (h->key_heap) return a->key < b->key ? -1 : (a->key == b->key ? 0 : 1);
    return h->cmp(a->data, b->data);
  }
};

namespace fibheap_detail {

// Puts a new chunk in front of the heap's store; false when memory runs out.
bool add_chunk(fibheap* h);

inline fibheap_el* new_element(fibheap* h) {
  fibheap_el* e = h->spare;
  if (e != nullptr) {
    h->spare = e->right;
  } else {
    if ((h->chunks == nullptr || h->chunk_used == kFibheapChunkElements) && !add_chunk(h)) {
      return nullptr;
    }
    e = &h->chunks->elements[h->chunk_used++];
  }
  e->degree = 0;
  e->mark = 0;
  e->parent = nullptr;
  e->child = nullptr;
  e->left = e;
  e->right = e;
  e->key = 0;
  e->data = nullptr;
  return e;
}

inline void release_element(fibheap* h, fibheap_el* e) {
  e->right = h->spare;
  h->spare = e;
}

// Puts the lone element b right after a in a's list.
inline void insert_after(fibheap_el* a, fibheap_el* b) {
  b->right = a->right;
  b->left = a;
  a->right->left = b;
  a->right = b;
}

// Unlinks x from its list and returns its left neighbour, or null when it was alone.
inline fibheap_el* remove(fibheap_el* x) {
  fibheap_el* ret = x->left == x ? nullptr : x->left;
  if (x->parent != nullptr && x->parent->child == x) x->parent->child = ret;
  x->right->left = x->left;
  x->left->right = x->right;
  x->parent = nullptr;
  x->left = x;
  x->right = x;
  return ret;
}

inline void insert_root_list(fibheap* h, fibheap_el* x) {
  if (h->root == nullptr) {
    h->root = x;
    x->left = x;
    x->right = x;
  } else {
    insert_after(h->root, x);
  }
}

inline void remove_root_list(fibheap* h, fibheap_el* x) {
  fibheap_el* left = remove(x);
  if (h->root == x) h->root = left;
}

template <typename Order>
void insert_element(fibheap* h, fibheap_el* x, const Order& order) {
  insert_root_list(h, x);
  if (h->min == nullptr || order(x, h->min) < 0) h->min = x;
  ++h->count;
}

// Makes the root y the last child of the root x.
inline void heap_link(fibheap_el* y, fibheap_el* x) {
  y->parent = x;
  if (x->child == nullptr) {
    x->child = y;
    y->left = y;
    y->right = y;
  } else {
    insert_after(x->child->left, y);
  }
  ++x->degree;
  y->mark = 0;
}

template <typename Order>
void consolidate(fibheap* h, const Order& order) {
  if (h->count >= h->degree_limit_count) fh_size_degree_table(h);
  fibheap_el** table = h->degree_table;
  for (int i = 0; i <= h->degree_limit; ++i) table[i] = nullptr;

  while (h->root != nullptr) {
    fibheap_el* x = h->root;
    remove_root_list(h, x);
    int d = x->degree;
    while (table[d] != nullptr) {
      fibheap_el* y = table[d];
      // On equal priorities the element taken from the root list stays the parent.
      if (order(x, y) > 0) {
        fibheap_el* swap = x;
        x = y;
        y = swap;
      }
      heap_link(y, x);
      table[d] = nullptr;
      ++d;
    }
    table[d] = x;
  }

  h->min = nullptr;
  for (int i = 0; i <= h->degree_limit; ++i) {
    if (table[i] == nullptr) continue;
    insert_root_list(h, table[i]);
    if (h->min == nullptr || order(table[i], h->min) < 0) h->min = table[i];
  }
}

// Takes the minimum element out of the heap and hands it to the caller.
template <typename Order>
fibheap_el* extract_min_element(fibheap* h, const Order& order) {
  fibheap_el* z = h->min;
  if (z == nullptr) return nullptr;
  if (fibheap_el* first = z->child) {
    fibheap_el* x = first;
    do {
      fibheap_el* next = x->right;
      x->parent = nullptr;
      insert_root_list(h, x);
      x = next;
    } while (x != first);
    z->child = nullptr;
    z->degree = 0;
  }
  remove_root_list(h, z);
  --h->count;
  if (h->count == 0) {
    h->min = nullptr;
  } else {
    consolidate(h, order);
  }
  return z;
}

inline void cut(fibheap* h, fibheap_el* x, fibheap_el* y) {
  remove(x);
  --y->degree;
  insert_root_list(h, x);
  x->parent = nullptr;
  x->mark = 0;
}

inline void cascading_cut(fibheap* h, fibheap_el* y) {
  while (fibheap_el* z = y->parent) {
    if (!y->mark) {
      y->mark = 1;
      return;
    }
    cut(h, y, z);
    y = z;
  }
}

}  // namespace fibheap_detail

template <typename Order>
fibheap_el* fh_insert(fibheap* h, void* data, const Order& order) {
  fibheap_el* x = fibheap_detail::new_element(h);
  if (x == nullptr) return nullptr;
  x->data = data;
  fibheap_detail::insert_element(h, x, order);
  return x;
}

template <typename Order>
void* fh_extractmin(fibheap* h, const Order& order) {
  fibheap_el* z = fibheap_detail::extract_min_element(h, order);
  if (z == nullptr) return nullptr;
  void* data = z->data;
  fibheap_detail::release_element(h, z);
  return data;
}

template <typename Order>
void* fh_replacekeydata(fibheap* h, fibheap_el* x, int key, void* data, const Order& order) {
  void* old_data = x->data;
  const int old_key = x->key;
  // A comparator heap's own item is never compared with itself: with an outside priority that
  // is not a number the comparator may call it unequal to itself, and that is no raise.
  if (h->key_heap || data != old_data) {
    fibheap_el replacement = *x;
    replacement.key = key;
    replacement.data = data;
    if (order(&replacement, x) > 0) std::abort();
  }
  x->key = key;
  x->data = data;
  if (h->key_heap && key == old_key) return old_data;

  if (fibheap_el* y = x->parent; y != nullptr && order(x, y) <= 0) {
    fibheap_detail::cut(h, x, y);
    fibheap_detail::cascading_cut(h, y);
  }
  // Only a root may become the minimum, even under a comparator that is not a total order.
  if (x->parent == nullptr && order(x, h->min) <= 0) h->min = x;
  return old_data;
}

template <typename Order>
void* fh_replacedata(fibheap* h, fibheap_el* x, void* data, const Order& order) {
  return fh_replacekeydata(h, x, x->key, data, order);
}

}  // namespace quellam
