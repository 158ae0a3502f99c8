#include "mex/ostrevel_front.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quellam {
namespace {

using testing::end_host_call;
using testing::HostError;
using testing::take_warnings;

struct Edge {
  mwIndex from, to;
  double weight;
};

// A graph bound as the gateway binds a call: column a of the sparse weights lists the edges
// leaving a. The buffers are the test's; the heap's are the host's.
class BoundGraph {
 public:
  BoundGraph(mwSize vertices, std::vector<Edge> edges, std::vector<double> starts,
             std::vector<mwIndex> ends = {}, double limit = 1e9)
      : starts_(std::move(starts)),
        distances_(vertices),
        states_(vertices),
        pool_(vertices),
        ends_(vertices, 0) {
    std::stable_sort(edges.begin(), edges.end(),
                     [](const Edge& a, const Edge& b) { return a.from < b.from; });
    columns_.assign(vertices + 1, 0);
    for (const Edge& e : edges) {
      ++columns_[e.from + 1];
      rows_.push_back(e.to);
      weights_.push_back(e.weight);
    }
    for (mwSize a = 0; a < vertices; ++a) columns_[a + 1] += columns_[a];
    for (mwIndex e : ends) ends_[e] = 1;
    n = vertices;
    W = weights_.data();
    irs = rows_.data();
    jcs = columns_.data();
    start_points = starts_.data();
    nb_start_points = static_cast<mwSize>(starts_.size());
    nb_iter_max = limit;
    H = nullptr;
    D = distances_.data();
    S = states_.data();
    heap_pool = pool_.data();
    is_end_point = reinterpret_cast<bool*>(ends_.data());
  }
  ~BoundGraph() { end_host_call(); }

  std::vector<double> distances() const { return distances_; }

 private:
  std::vector<double> weights_, starts_;
  std::vector<mwIndex> rows_, columns_;
  std::vector<double> distances_;
  std::vector<signed char> states_;
  std::vector<fibheap_el*> pool_;
  std::vector<char> ends_;
};

TEST(CheckHeap, RaisesOnlyWhenAVertexInTheHeapSortsBeforeV) {
  struct Case {
    const char* name;
    std::vector<double> distances, heuristic;  // heuristic empty for none
    std::vector<bool> in_heap;
    mwIndex v;
    bool raises;
  };
  const Case cases[] = {
      {"smaller key in the heap", {5, 2, 7}, {}, {false, true, true}, 0, true},
      {"smaller key out of the heap", {5, 2, 7}, {}, {false, false, true}, 0, false},
      {"equal key", {5, 5, 7}, {}, {false, true, true}, 0, false},
      {"v the smallest", {1, 2, 7}, {}, {false, true, true}, 0, false},
      {"heuristic lifts the smaller distance", {5, 2, 7}, {0, 4, 0}, {false, true, true}, 0, false},
      {"heuristic lowers a larger distance", {5, 6, 7}, {0, -2, 0}, {false, true, false}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> distances = c.distances;
    std::vector<fibheap_el> elements(c.distances.size());
    std::vector<fibheap_el*> pool;
    for (size_t i = 0; i < c.in_heap.size(); ++i)
      pool.push_back(c.in_heap[i] ? &elements[i] : nullptr);
    n = static_cast<mwSize>(distances.size());
    D = distances.data();
    H = c.heuristic.empty() ? nullptr : c.heuristic.data();
    heap_pool = pool.data();
    if (c.raises) {
      try {
        check_heap(c.v);
        ADD_FAILURE() << "no error";
      } catch (const HostError& e) {
        EXPECT_STREQ(e.what(), "Problem with heap.\n");
      }
    } else {
      EXPECT_NO_THROW(check_heap(c.v));
    }
  }
}

// Settle order 0, 1, 3, 2; settling 2 lowers both settled vertices 1 and 3 through negative
// edges: one warning each, as it happens.
TEST(OstrevelFront, WarnsOnEveryUpdateOfASettledVertex) {
  BoundGraph g(4, {{0, 1, 1}, {0, 3, 2}, {0, 2, 5}, {2, 1, -10}, {2, 3, -10}}, {0});
  take_warnings();
  ostrevel(nullptr);
  EXPECT_EQ(take_warnings(),
            (std::vector<std::string>{"The update is not monotone", "The update is not monotone"}));
  EXPECT_EQ(g.distances(), (std::vector<double>{0, -5, 5, -5}));
}

TEST(OstrevelFront, FilterKeepsNeighboursOut) {
  BoundGraph g(3, {{0, 1, 1}, {1, 2, 1}, {0, 2, 5}}, {0});
  ostrevel([](mwIndex a, mwIndex b) { return a != 1 && b != 1; });
  EXPECT_EQ(g.distances(), (std::vector<double>{0, kUnreached, 5}));
  EXPECT_EQ(S[1], kFar);
}

// Every settle runs the heap check here; on random graphs with many equal keys it never fires,
// and the distances are a plain Dijkstra's.
TEST(OstrevelFront, HeapCheckHoldsOnRandomGraphs) {
  std::mt19937 random(17);
  for (int round = 0; round < 5; ++round) {
    const mwSize vertices = 300;
    std::vector<Edge> edges;
    for (int k = 0; k < 2400; ++k) {
      edges.push_back({static_cast<mwIndex>(random() % vertices),
                       static_cast<mwIndex>(random() % vertices), double(1 + random() % 4)});
    }
    BoundGraph g(vertices, edges, {0, 150});
    std::vector<double> heuristic(vertices);
    for (double& h : heuristic) h = random() % 2;
    if (round % 2 == 1) H = heuristic.data();
    EXPECT_NO_THROW(ostrevel(nullptr));
    if (H != nullptr) continue;  // an inconsistent heuristic settles some vertices early

    std::vector<double> expected(vertices, kUnreached);
    std::vector<bool> done(vertices, false);
    expected[0] = expected[150] = 0;
    for (;;) {
      mwIndex a = -1;
      for (mwIndex v = 0; v < vertices; ++v) {
        if (!done[v] && expected[v] < kUnreached && (a < 0 || expected[v] < expected[a])) a = v;
      }
      if (a < 0) break;
      done[a] = true;
      for (const Edge& e : edges) {
        if (e.from == a) expected[e.to] = std::min(expected[e.to], expected[a] + e.weight);
      }
    }
    EXPECT_EQ(g.distances(), expected) << round;
  }
}

// All memory of a call is the host's: a normal run gives all of it back, and a call ended by
// an error leaves the host the heap to take back.
TEST(OstrevelFront, HeapLivesInHostMemory) {
  {
    BoundGraph g(3, {{0, 1, 1}, {1, 2, 1}}, {0});
    ostrevel(nullptr);
    EXPECT_EQ(end_host_call(), 0u);
  }
  BoundGraph g(3, {{0, 1, 1}}, {0, 2, 0});
  try {
    ostrevel(nullptr);
    ADD_FAILURE() << "no error";
  } catch (const HostError& e) {
    EXPECT_STREQ(e.what(), "start_points should not contain duplicates.");
  }
  EXPECT_GT(end_host_call(), 0u);
}

}  // namespace
}  // namespace quellam
