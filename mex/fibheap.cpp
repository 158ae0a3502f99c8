#include "mex/fibheap.h"

#include <climits>
#include <cstdlib>
#include <utility>

namespace quellam {
namespace {

fibheap* fh_initheap(bool key_heap) {
  auto* h = static_cast<fibheap*>(std::malloc(sizeof(fibheap)));
  if (h == nullptr) return nullptr;
  h->cmp = nullptr;
  h->count = 0;
  h->degree_limit = -1;
  h->min = nullptr;
  h->root = nullptr;
  h->neginf = nullptr;
  h->key_heap = key_heap ? 1 : 0;
  return h;
}

// Releases the record only, not the elements.
void fh_destroyheap(fibheap* h) { std::free(h); }

fibheap_el* fhe_newelem() {
  auto* e = static_cast<fibheap_el*>(std::malloc(sizeof(fibheap_el)));
  if (e == nullptr) return nullptr;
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

// Puts the lone element b right after a in a's list.
void fhe_insertafter(fibheap_el* a, fibheap_el* b) {
  b->right = a->right;
  b->left = a;
  a->right->left = b;
  a->right = b;
}

// Unlinks x from its list and returns its left neighbour, or null when it was alone.
fibheap_el* fhe_remove(fibheap_el* x) {
  fibheap_el* ret = x->left == x ? nullptr : x->left;
  if (x->parent != nullptr && x->parent->child == x) x->parent->child = ret;
  x->right->left = x->left;
  x->left->right = x->right;
  x->parent = nullptr;
  x->left = x;
  x->right = x;
  return ret;
}

void fh_insertrootlist(fibheap* h, fibheap_el* x) {
  if (h->root == nullptr) {
    h->root = x;
    x->left = x;
    x->right = x;
  } else {
    fhe_insertafter(h->root, x);
  }
}

void fh_removerootlist(fibheap* h, fibheap_el* x) {
  fibheap_el* left = fhe_remove(x);
  if (h->root == x) h->root = left;
}

int fh_compare(const fibheap* h, const fibheap_el* a, const fibheap_el* b) {
  if (h->key_heap) return a->key < b->key ? -1 : (a->key == b->key ? 0 : 1);
  return h->cmp(a->data, b->data);
}

void fh_insertel(fibheap* h, fibheap_el* x) {
  fh_insertrootlist(h, x);
  if (h->min == nullptr || fh_compare(h, x, h->min) < 0) h->min = x;
  ++h->count;
}

// Makes the root y the last child of the root x.
void fh_heaplink(fibheap_el* y, fibheap_el* x) {
  y->parent = x;
  if (x->child == nullptr) {
    x->child = y;
    y->left = y;
    y->right = y;
  } else {
    fhe_insertafter(x->child->left, y);
  }
  ++x->degree;
  y->mark = 0;
}

void fh_consolidate(fibheap* h) {
  const int needed = fh_maxdegree(h->count) < 8 ? 8 : fh_maxdegree(h->count);
  if (h->degree_limit < needed) h->degree_limit = needed;
  fibheap_el** table = h->degree_table;
  for (int i = 0; i <= h->degree_limit; ++i) table[i] = nullptr;

  while (h->root != nullptr) {
    fibheap_el* x = h->root;
    fh_removerootlist(h, x);
    int d = x->degree;
    while (table[d] != nullptr) {
      fibheap_el* y = table[d];
      // On equal priorities the element taken from the root list stays the parent.
      if (fh_compare(h, x, y) > 0) std::swap(x, y);
      fh_heaplink(y, x);
      table[d] = nullptr;
      ++d;
    }
    table[d] = x;
  }

  h->min = nullptr;
  for (int i = 0; i <= h->degree_limit; ++i) {
    if (table[i] == nullptr) continue;
    fh_insertrootlist(h, table[i]);
    if (h->min == nullptr || fh_compare(h, table[i], h->min) < 0) h->min = table[i];
  }
}

// Hands the minimum element itself to the caller.
fibheap_el* fh_extractminel(fibheap* h) {
  fibheap_el* z = h->min;
  if (z == nullptr) return nullptr;
  if (fibheap_el* first = z->child) {
    fibheap_el* x = first;
    do {
      fibheap_el* next = x->right;
      x->parent = nullptr;
      fh_insertrootlist(h, x);
      x = next;
    } while (x != first);
    z->child = nullptr;
    z->degree = 0;
  }
  fh_removerootlist(h, z);
  --h->count;
  if (h->count == 0) {
    h->min = nullptr;
  } else {
    fh_consolidate(h);
  }
  return z;
}

void fh_cut(fibheap* h, fibheap_el* x, fibheap_el* y) {
  fhe_remove(x);
  --y->degree;
  fh_insertrootlist(h, x);
  x->parent = nullptr;
  x->mark = 0;
}

void fh_cascading_cut(fibheap* h, fibheap_el* y) {
  while (fibheap_el* z = y->parent) {
    if (!y->mark) {
      y->mark = 1;
      return;
    }
    fh_cut(h, y, z);
    y = z;
  }
}

}  // namespace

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

fibheap* fh_makeheap() { return fh_initheap(false); }

fibheap* fh_makekeyheap() { return fh_initheap(true); }

fibheap_cmp fh_setcmp(fibheap* h, fibheap_cmp cmp) { return std::exchange(h->cmp, cmp); }

void* fh_setneginf(fibheap* h, void* data) { return std::exchange(h->neginf, data); }

bool fh_isempty(const fibheap* h) { return h->count == 0; }

fibheap_el* fh_insert(fibheap* h, void* data) {
  fibheap_el* x = fhe_newelem();
  if (x == nullptr) return nullptr;
  x->data = data;
  fh_insertel(h, x);
  return x;
}

fibheap_el* fh_insertkey(fibheap* h, int key, void* data) {
  fibheap_el* x = fhe_newelem();
  if (x == nullptr) return nullptr;
  x->key = key;
  x->data = data;
  fh_insertel(h, x);
  return x;
}

void* fh_min(const fibheap* h) { return h->min == nullptr ? nullptr : h->min->data; }

int fh_minkey(const fibheap* h) { return h->min == nullptr ? INT_MIN : h->min->key; }

void* fh_extractmin(fibheap* h) {
  fibheap_el* z = fh_extractminel(h);
  if (z == nullptr) return nullptr;
  void* data = z->data;
  std::free(z);
  return data;
}

void* fh_replacekeydata(fibheap* h, fibheap_el* x, int key, void* data) {
  void* old_data = x->data;
  const int old_key = x->key;
  // A comparator heap's own item is never compared with itself: with an outside priority that
  // is not a number the comparator may call it unequal to itself, and that is no raise.
  if (h->key_heap ? key > old_key : data != old_data && h->cmp(data, old_data) > 0) std::abort();
  x->key = key;
  x->data = data;
  if (h->key_heap && key == old_key) return old_data;

  if (fibheap_el* y = x->parent; y != nullptr && fh_compare(h, x, y) <= 0) {
    fh_cut(h, x, y);
    fh_cascading_cut(h, y);
  }
  // Only a root may become the minimum, even under a comparator that is not a total order.
  if (x->parent == nullptr && fh_compare(h, x, h->min) <= 0) h->min = x;
  return old_data;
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
    if (fh_compare(h1, h2->min, h1->min) < 0) h1->min = h2->min;
  }
  fh_destroyheap(h2);
  return h1;
}

void fh_deleteheap(fibheap* h) {
  // Frees tree by tree: no comparisons, so the comparator's outside data may already be stale.
  while (fibheap_el* x = h->root) {
    while (fibheap_el* c = x->child) {
      fhe_remove(c);
      fh_insertrootlist(h, c);
    }
    fh_removerootlist(h, x);
    std::free(x);
  }
  fh_destroyheap(h);
}

}  // namespace quellam
