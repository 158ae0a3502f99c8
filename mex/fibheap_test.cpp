#include "mex/fibheap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace quellam {
namespace {

void* item(int id) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(id)); }
int id_of(void* data) { return static_cast<int>(reinterpret_cast<std::intptr_t>(data)); }

// Outside priorities of the comparator heaps below.
std::vector<double> g_priority;

int compare_priority(void* p, void* q) {
  const double a = g_priority[id_of(p)];
  const double b = g_priority[id_of(q)];
  return a < b ? -1 : (a == b ? 0 : 1);
}

long long fibonacci(int k) {
  long long a = 0, b = 1;
  for (int i = 0; i < k; ++i) b = std::exchange(a, b) + b;
  return a;
}

// Checks one tree (links, parents, degrees, heap order, the Fibonacci size bound) and returns
// its size.
int check_tree(const fibheap* h, const fibheap_el* x) {
  int size = 1;
  int children = 0;
  if (const fibheap_el* c = x->child) {
    do {
      EXPECT_EQ(c->parent, x);
      EXPECT_EQ(c->right->left, c);
      if (h->key_heap) {
        EXPECT_LE(x->key, c->key);
      }
      size += check_tree(h, c);
      ++children;
      c = c->right;
    } while (c != x->child);
  }
  EXPECT_EQ(x->degree, children);
  EXPECT_GE(size, fibonacci(x->degree + 2));
  return size;
}

void check_heap_structure(const fibheap* h) {
  int total = 0;
  if (const fibheap_el* r = h->root) {
    do {
      EXPECT_EQ(r->parent, nullptr);
      EXPECT_EQ(r->right->left, r);
      if (h->key_heap) {
        EXPECT_LE(h->min->key, r->key);
      }
      if (h->degree_limit >= 0) {
        EXPECT_LE(r->degree, h->degree_limit);
      }
      total += check_tree(h, r);
      r = r->right;
    } while (r != h->root);
  }
  EXPECT_EQ(total, h->count);
  EXPECT_EQ(h->min == nullptr, h->count == 0);
}

// Live elements of a key heap beside a sorted multiset of their keys.
struct KeyModel {
  std::map<int, fibheap_el*> handle;
  std::multiset<int> keys;
  std::map<int, int> key_of;

  void add(fibheap_el* e, int id, int key) {
    handle[id] = e;
    key_of[id] = key;
    keys.insert(key);
  }
  void erase(int id) {
    keys.erase(keys.find(key_of.at(id)));
    key_of.erase(id);
    handle.erase(id);
  }
};

TEST(FibheapTest, EmptyHeap) {
  fibheap* h = fh_makekeyheap();
  EXPECT_TRUE(fh_isempty(h));
  EXPECT_EQ(fh_extractmin(h), nullptr);
  EXPECT_EQ(fh_min(h), nullptr);
  EXPECT_EQ(fh_minkey(h), INT_MIN);
  fh_deleteheap(h);
}

TEST(FibheapTest, KeyHeapFollowsSortedModel) {
  std::mt19937 rng(7);
  fibheap* h = fh_makekeyheap();
  KeyModel model;
  int next_id = 0;
  auto pick = [&] {
    auto it = model.handle.begin();
    std::advance(it, std::uniform_int_distribution<int>(0, model.handle.size() - 1)(rng));
    return it->first;
  };
  for (int step = 0; step < 20000; ++step) {
    const int op = std::uniform_int_distribution<int>(0, 9)(rng);
    if (op < 4 || model.keys.empty()) {
      // Narrow key range so that ties are common.
      const int key = std::uniform_int_distribution<int>(-500, 500)(rng);
      model.add(fh_insertkey(h, key, item(next_id)), next_id, key);
      ++next_id;
    } else if (op < 7) {
      const int key = fh_minkey(h);
      const int id = id_of(fh_extractmin(h));
      ASSERT_EQ(key, *model.keys.begin());
      ASSERT_EQ(model.key_of.at(id), key);
      model.erase(id);
    } else if (op < 9) {
      const int id = pick();
      const int key = model.key_of[id] - std::uniform_int_distribution<int>(0, 300)(rng);
      EXPECT_EQ(fh_replacekey(h, model.handle[id], key), model.key_of[id]);
      fibheap_el* e = model.handle[id];
      model.erase(id);
      model.add(e, id, key);
    } else if (step % 3 == 0) {
      const int id = pick();
      EXPECT_EQ(id_of(fh_delete(h, model.handle[id])), id);
      model.erase(id);
    } else {
      fibheap* other = fh_makekeyheap();
      for (int i = 0; i < 5; ++i) {
        const int key = std::uniform_int_distribution<int>(-500, 500)(rng);
        model.add(fh_insertkey(other, key, item(next_id)), next_id, key);
        ++next_id;
      }
      h = step % 2 ? fh_union(h, other) : fh_union(other, h);
    }
    ASSERT_EQ(h->count, static_cast<int>(model.keys.size()));
    if (!model.keys.empty()) {
      ASSERT_EQ(fh_minkey(h), *model.keys.begin());
    }
    if (step % 500 == 0) check_heap_structure(h);
  }
  check_heap_structure(h);
  while (!model.keys.empty()) {
    ASSERT_EQ(fh_minkey(h), *model.keys.begin());
    model.erase(id_of(fh_extractmin(h)));
  }
  EXPECT_TRUE(fh_isempty(h));
  fh_deleteheap(h);
}

// The shortest-path use: priorities live outside and fh_replacedata with an element's own data
// reports a drop.
TEST(FibheapTest, ComparatorHeapFollowsOutsidePriorities) {
  std::mt19937 rng(11);
  g_priority.assign(30000, 0.0);
  fibheap* h = fh_makeheap();
  fh_setcmp(h, compare_priority);
  std::map<int, fibheap_el*> live;
  std::multiset<double> model;
  int next_id = 0;
  for (int step = 0; step < 20000; ++step) {
    const int op = std::uniform_int_distribution<int>(0, 9)(rng);
    if (op < 4 || live.empty()) {
      g_priority[next_id] = std::uniform_int_distribution<int>(0, 1000)(rng) * 0.5;
      model.insert(g_priority[next_id]);
      live[next_id] = fh_insert(h, item(next_id));
      ++next_id;
    } else if (op < 7) {
      const int id = id_of(fh_extractmin(h));
      ASSERT_EQ(g_priority[id], *model.begin());
      model.erase(model.begin());
      live.erase(id);
    } else {
      auto it = live.begin();
      std::advance(it, std::uniform_int_distribution<int>(0, live.size() - 1)(rng));
      model.erase(model.find(g_priority[it->first]));
      g_priority[it->first] -= std::uniform_int_distribution<int>(0, 200)(rng);
      model.insert(g_priority[it->first]);
      EXPECT_EQ(fh_replacedata(h, it->second, item(it->first)), item(it->first));
    }
    ASSERT_EQ(h->count, static_cast<int>(model.size()));
    if (!model.empty()) {
      ASSERT_EQ(g_priority[id_of(fh_min(h))], *model.begin());
    }
    if (step % 500 == 0) check_heap_structure(h);
  }
  // Leaves elements in the heap: fh_deleteheap releases them (checked by the sanitizer build).
  fh_deleteheap(h);
}

TEST(FibheapTest, MaxDegreeFollowsFibonacciBound) {
  const std::vector<std::pair<int, int>> cases = {{1, 0}, {2, 1},  {3, 2},  {4, 2},       {5, 3},
                                                  {8, 4}, {12, 4}, {13, 5}, {INT_MAX, 44}};
  for (auto [count, degree] : cases) EXPECT_EQ(fh_maxdegree(count), degree) << count;
  EXPECT_LT(fh_maxdegree(INT_MAX), kFibheapDegreeSlots);
}

// Thins a binomial tree into the smallest tree of its root's degree (every node below the root
// loses its largest child, F(k + 2) elements are left), so that degree exceeds log2(count) + 1;
// then hands it to a fresh heap whose next extraction consolidates it.
TEST(FibheapTest, ConsolidatesTreeOfLargestDegree) {
  constexpr int kDegree = 12;
  fibheap* h = fh_makekeyheap();
  for (int i = 0; i <= (1 << kDegree); ++i) fh_insertkey(h, i, item(i));
  EXPECT_EQ(id_of(fh_extractmin(h)), 0);
  ASSERT_EQ(h->root, h->root->right);
  fibheap_el* big = h->root;
  ASSERT_EQ(big->degree, kDegree);

  // Top down, so a removed subtree is still binomial: its pieces only link into trees smaller
  // than the big one and never join it.
  std::vector<fibheap_el*> queue;
  auto push_children = [&](fibheap_el* v) {
    if (fibheap_el* c = v->child) {
      do {
        queue.push_back(c);
        c = c->right;
      } while (c != v->child);
    }
  };
  push_children(big);
  for (std::size_t next = 0; next < queue.size(); ++next) {
    fibheap_el* v = queue[next];
    if (v->degree > 0) {
      fibheap_el* largest = v->child;
      for (fibheap_el* c = v->child->right; c != v->child; c = c->right) {
        if (c->degree > largest->degree) largest = c;
      }
      fh_delete(h, largest);
      while (h->root->right != h->root) fh_delete(h, h->root == big ? big->right : h->root);
    }
    push_children(v);
  }
  EXPECT_EQ(h->count, fibonacci(kDegree + 2));
  std::vector<int> left = {big->key};
  for (fibheap_el* e : queue) left.push_back(e->key);
  std::sort(left.begin(), left.end());
  ASSERT_EQ(big->degree, kDegree);
  ASSERT_GT(kDegree, static_cast<int>(std::floor(std::log2(h->count))) + 1);
  check_heap_structure(h);

  // A fresh heap takes the tree over, so no earlier, larger count has sized its table.
  fibheap* fresh = fh_makekeyheap();
  fh_insertkey(fresh, -2, item(-2));
  h = fh_union(fresh, h);
  ASSERT_EQ(h, fresh);
  fh_insertkey(h, -1, item(-1));
  EXPECT_EQ(id_of(fh_extractmin(h)), -2);
  EXPECT_GE(h->degree_limit, kDegree);
  check_heap_structure(h);
  EXPECT_EQ(id_of(fh_extractmin(h)), -1);
  for (int key : left) ASSERT_EQ(id_of(fh_extractmin(h)), key);
  EXPECT_TRUE(fh_isempty(h));
  fh_deleteheap(h);
}

}  // namespace
}  // namespace quellam
