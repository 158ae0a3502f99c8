#include "mex/fibheap.h"

#include <climits>
#include <cstdlib>
#include <utility>

namespace quellam {
namespace {

using namespace fibheap_detail;

fibheap_allocator g_allocator = {std::malloc, std::free};

fibheap* fh_initheap(bool key_heap) {
  auto* h = static_cast<fibheap*>(g_allocator.allocate(sizeof(fibheap)));
  if (h == nullptr) return nullptr;
  h->cmp = nullptr;
  h->count = 0;
  h->degree_limit = -1;
  h->degree_limit_count = 0;
  h->min = nullptr;
  h->root = nullptr;
  h->neginf = nullptr;
  h->key_heap = key_heap ? 1 : 0;
  h->spare = nullptr;
  h->chunks = nullptr;
  h->chunk_used = 0;
  return h;
}

void free_chunks(fibheap_chunk* chunk) {
  while (chunk != nullptr) g_allocator.release(std::exchange(chunk, chunk->next));
}

// Releases the record and the element store, not the elements of the heap's trees.
void fh_destroyheap(fibheap* h) {
  free_chunks(h->chunks);
  g_allocator.release(h);
}

}  // namespace

namespace fibheap_detail {

bool add_chunk(fibheap* h) {
  auto* chunk = static_cast<fibheap_chunk*>(g_allocator.allocate(sizeof(fibheap_chunk)));
  if (chunk == nullptr) return false;
  chunk->next = h->chunks;
  h->chunks = chunk;
  h->chunk_used = 0;
  return true;
}

}  // namespace fibheap_detail

fibheap_allocator fh_setallocator(fibheap_allocator allocator) {
  return std::exchange(g_allocator, allocator);
}

int fh_maxdegree(int count) {
  // Largest d with F(d + 2) <= count.
  long long f1 = 1, f2 = 2;  // F(d + 2), F(d + 3) for d = 0
  int d = 0;
  while (f2 <= count) {
    f1 = std::exchange(f2, f1 + f2);
    ++d;
  }
  return d;
}

void fh_size_degree_table(fibheap* h) {
  const int needed = fh_maxdegree(h->count) < 8 ? 8 : fh_maxdegree(h->count);
  if (h->degree_limit < needed) h->degree_limit = needed;
  // Degree d + 1 needs F(d + 3) elements.
  long long f1 = 1, f2 = 2;  // F(2), F(3)
  for (int d = 0; d < h->degree_limit; ++d) f1 = std::exchange(f2, f1 + f2);
  h->degree_limit_count = f2;
}

fibheap* fh_makeheap() { return fh_initheap(false); }

fibheap* fh_makekeyheap() { return fh_initheap(true); }

fibheap_cmp fh_setcmp(fibheap* h, fibheap_cmp cmp) { return std::exchange(h->cmp, cmp); }

void* fh_setneginf(fibheap* h, void* data) { return std::exchange(h->neginf, data); }

bool fh_isempty(const fibheap* h) { return h->count == 0; }

fibheap_el* fh_insert(fibheap* h, void* data) { return fh_insert(h, data, fibheap_order{h}); }

fibheap_el* fh_insertkey(fibheap* h, int key, void* data) {
  fibheap_el* x = new_element(h);
  if (x == nullptr) return nullptr;
  x->key = key;
  x->data = data;
  insert_element(h, x, fibheap_order{h});
  return x;
}

void* fh_min(const fibheap* h) { return h->min == nullptr ? nullptr : h->min->data; }

int fh_minkey(const fibheap* h) { return h->min == nullptr ? INT_MIN : h->min->key; }

void* fh_extractmin(fibheap* h) { return fh_extractmin(h, fibheap_order{h}); }

void* fh_replacekeydata(fibheap* h, fibheap_el* x, int key, void* data) {
  return fh_replacekeydata(h, x, key, data, fibheap_order{h});
}

void* fh_replacedata(fibheap* h, fibheap_el* x, void* data) {
  return fh_replacekeydata(h, x, x->key, data);
}

int fh_replacekey(fibheap* h, fibheap_el* x, int key) {
  const int old_key = x->key;
  fh_replacekeydata(h, x, key, x->data);
  return old_key;
}

void* fh_delete(fibheap* h, fibheap_el* x) {
  void* data = x->data;
  if (h->key_heap) {
    fh_replacekey(h, x, INT_MIN);
  } else {
    fh_replacedata(h, x, h->neginf);
  }
  fh_extractmin(h);
  return data;
}

fibheap* fh_union(fibheap* h1, fibheap* h2) {
  if (h1->root == nullptr) {
    fh_destroyheap(h1);
    return h2;
  }
  if (h2->root != nullptr) {
    fibheap_el* a = h1->root;
    fibheap_el* b = h2->root;
    fibheap_el* a_right = a->right;
    fibheap_el* b_left = b->left;
    a->right = b;
    b->left = a;
    b_left->right = a_right;
    a_right->left = b_left;
    h1->count += h2->count;
    if (fibheap_order{h1}(h2->min, h1->min) < 0) h1->min = h2->min;
  }
  // h2's elements now live in h1, and so does its store: behind h1's newest chunk (h1 has
  // elements, so it has a chunk), which keeps handing out its tail. h2's spare elements and
  // unused tail are left unused.
  if (h2->chunks != nullptr) {
    fibheap_chunk* last = h2->chunks;
    while (last->next != nullptr) last = last->next;
    last->next = h1->chunks->next;
    h1->chunks->next = h2->chunks;
    h2->chunks = nullptr;
  }
  fh_destroyheap(h2);
  return h1;
}

void fh_deleteheap(fibheap* h) {
  // The elements live in the store, released with it: no walk over the trees, and no
  // comparisons, so the comparator's outside data may already be stale.
  fh_destroyheap(h);
}

}  // namespace quellam
