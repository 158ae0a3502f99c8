% Tests of the ostrevel MEX function in Octave, against a plain Dijkstra written here.
% Run with the folders of ostrevel.mex and of grid_graph.m on the path; any failure ends Octave with an error.
1;

% The same front as ostrevel, with a linear scan for the minimum. Column a of W lists the
% edges leaving vertex a. Vertex indices are 0-based, as in ostrevel.
function [D, S] = reference(W, starts, ends, nb_iter_max, H)
  n = rows(W);
  if nargin < 5 || isempty(H)
    H = zeros(n, 1);
  end
  D = 1e9 * ones(n, 1);
  S = ones(n, 1);
  D(starts + 1) = 0;
  S(starts + 1) = 0;
  settled = 0;
  done = false;
  while any(S == 0) && settled < nb_iter_max && ~done
    open = find(S == 0);
    [~, k] = min(D(open) + H(open));
    a = open(k);
    S(a) = -1;
    settled = settled + 1;
    done = any(ends + 1 == a);
    [c, ~, w] = find(W(:, a));
    for j = 1:numel(c)
      nd = D(a) + w(j);
      if S(c(j)) == 1
        S(c(j)) = 0;
        D(c(j)) = nd;
      elseif nd < D(c(j))
        D(c(j)) = nd;
      end
    end
  end
end

function check_same(W, starts, ends, nb_iter_max, H, label)
  [D, S] = ostrevel(W, starts, ends, nb_iter_max, H);
  [Dr, Sr] = reference(W, starts, ends, nb_iter_max, H);
  if ~isequal(S, Sr)
    error('%s: states differ at %d vertices', label, nnz(S ~= Sr));
  end
  if max(abs(D - Dr)) > 1e-9
    error('%s: distances differ by %g', label, max(abs(D - Dr)));
  end
end

function expect_error(message, varargin)
  try
    [D, S] = ostrevel(varargin{:});
  catch err
    assert(~isempty(strfind(err.message, message)), ...
           'expected "%s", got "%s"', message, err.message);
    return;
  end
  error('no error, expected "%s"', message);
end

rand('seed', 5);

% Chain 0 - 1 - ... - 49 with unit weights: the distance is the number of hops.
n = 50;
chain = spdiags(ones(n, 2), [-1 1], n, n);
[D, S] = ostrevel(chain, 7, [], 1e9);
assert(D, abs((0:n-1)' - 7));
assert(S, -ones(n, 1));

% Grids: unit weights give Manhattan distances; random weights match the reference.
W = grid_graph(20, 30, @(m) ones(m, 1));
[r, c] = ndgrid(0:19, 0:29);
D = ostrevel(W, 0, [], 1e9);
assert(D, r(:) + c(:));
check_same(grid_graph(20, 30, @(m) 0.5 + rand(m, 1)), [0 250], [], 1e9, [], 'grid');

% Random sparse graph, directed; continuous weights, so no ties change the settle order.
n = 400;
G = sprand(n, n, 0.02);
check_same(G, [3 17 200], [], 1e9, [], 'random graph');
check_same(G, 3, [], 25, [], 'settled limit');
check_same(G, 3, [150 151], 1e9, [], 'end vertices');

% Cutting vertex 9 out of the chain leaves it and everything past it unreachable: 1e9, far.
W = chain;
W(:, 10) = 0;
W(10, :) = 0;
[D, S] = ostrevel(W, 0, [], 1e9);
assert(D, [(0:8)'; 1e9 * ones(41, 1)]);
assert(S, [-ones(9, 1); ones(41, 1)]);

% No settling at all: only the start points are open.
[D, S] = ostrevel(chain, [4 9], [], 0);
assert(find(D == 0)', [5 10]);
assert(all(D([1:4 6:9 11:end]) == 1e9));
assert(S, 1 - (D == 0));

% The run stops once an end vertex is settled; its neighbours are still opened.
[D, S] = ostrevel(chain, 0, 5, 1e9);
assert(S(1:6), -ones(6, 1));
assert([D(7) S(7)], [6 0]);
assert([D(8) S(8)], [1e9 1]);

% Only the number of columns counts: a row is several start points, a column is one.
D = ostrevel(chain, [0 20], [], 1e9);
assert(D(21), 0);
D = ostrevel(chain, [0; 20], [], 1e9);
assert(D(21), 20);

expect_error('start_points should not contain duplicates.', chain, [3 8 3], [], 1e9);

% A negative weight lowers a settled vertex: warned about, not an error.
lastwarn('');
D = ostrevel(sparse([0 -5; 1 0]), 0, [], 10);
assert(lastwarn(), 'The update is not monotone');
assert(D, [-4; 1]);
% One warning for each such update: settling 2 lowers the settled 1 and 3.
shown = evalc('D = ostrevel(sparse([2 4 3 2 4], [1 1 1 3 3], [1 2 5 -10 -10], 4, 4), 0, [], 10);');
assert(numel(strfind(shown, 'The update is not monotone')), 2);
assert(D, [0; -5; 5; -5]);

% An admissible (and consistent) heuristic towards the end vertex: the settled vertices get
% their true distances, and the order follows distance plus heuristic.
rows_ = 30;
cols_ = 40;
W = grid_graph(rows_, cols_, @(m) 1 + rand(m, 1));
[r, c] = ndgrid(0:rows_-1, 0:cols_-1);
goal = 25 + 35 * rows_;
H = abs(r(:) - 25) + abs(c(:) - 35);
[D, S] = ostrevel(W, 0, goal, 1e9, H);
Dfull = ostrevel(W, 0, [], 1e9);
settled = S == -1;
assert(D(settled), Dfull(settled), 1e-9);
[~, S_plain] = ostrevel(W, 0, goal, 1e9);
assert(nnz(settled) < nnz(S_plain == -1));
check_same(W, 0, goal, 1e9, H, 'heuristic');

% Every bad input gives an Octave error, and the session goes on.
W = sprand(5, 5, 0.5);
cases = {
  '4 or 5 input arguments are required.', {W, 0, []}
  '1 or 2 output arguments are required.', {}
  'W must be a real double sparse matrix.', {full(W), 0, [], 1}
  'W must be a real double sparse matrix.', {W * 1i, 0, [], 1}
  'W must be a real double sparse matrix.', {W > 0, 0, [], 1}
  'W must have at least as many columns as rows.', {sparse(5, 4), 0, [], 1}
  'W must not contain NaN.', {W + sparse(2, 3, NaN, 5, 5), 0, [], 1}
  'start_points must hold integral vertex indices in 0..n-1.', {W, 5, [], 1}
  'start_points must hold integral vertex indices in 0..n-1.', {W, -1, [], 1}
  'start_points must hold integral vertex indices in 0..n-1.', {W, 1.5, [], 1}
  'start_points must hold integral vertex indices in 0..n-1.', {W, NaN, [], 1}
  'start_points must hold integral vertex indices in 0..n-1.', {W, int32(0), [], 1}
  'end_points must hold integral vertex indices in 0..n-1.', {W, 0, [1 7], 1}
  'nb_iter_max must be a real number.', {W, 0, [], []}
  'nb_iter_max must be a real number.', {W, 0, [], NaN}
  'H must be of size n x 1.', {W, 0, [], 1, ones(1, 5)}
  'H must be of size n x 1.', {W, 0, [], 1, ones(4, 1)}
  'H must not contain NaN.', {W, 0, [], 1, [0; 0; NaN; 0; 0]}
};
for k = 1:rows(cases)
  if isempty(cases{k, 2})
    % No output asked for.
    try
      ostrevel(W, 0, [], 1);
      error('no error without outputs');
    catch err
      assert(~isempty(strfind(err.message, cases{k, 1})), err.message);
    end
  else
    expect_error(cases{k, 1}, cases{k, 2}{:});
  end
end
% More than two outputs are not refused: the call returns two, and the host names the third.
[D, S, ~] = ostrevel(W, 0, [], 1e9);
assert(S(1), -1);
try
  [a, b, c] = ostrevel(W, 0, [], 1);
  error('no error with three outputs');
catch err
  assert(isempty(strfind(err.message, '1 or 2 output arguments are required.')), err.message);
end
[D, S] = ostrevel(W, 0, [], 1e9);
assert(D(1), 0);

printf('ostrevel tests passed\n');
