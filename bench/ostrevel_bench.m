% ostrevel from one corner of a 1000 x 1000 grid (1,000,000 vertices, random weights), run to
% the end of the front, beside a plain binary-heap Dijkstra on the same graph. Prints the
% wall-clock seconds of both calls and their ratio; the distances must agree exactly.
rand('seed', 1);
W = grid_graph(1000, 1000, @(m) 0.5 + rand(m, 1));
runs = 5;
seconds = zeros(runs, 2);
for k = 1:runs
  t = tic();
  [D, S] = ostrevel(W, 0, [], 1e9);
  seconds(k, 1) = toc(t);
  t = tic();
  B = binary_heap_dijkstra(W, 0);
  seconds(k, 2) = toc(t);
end
assert(all(S == -1));
assert(isequal(D, B));
best = min(seconds);
printf('ostrevel, 1000 x 1000 grid, one start point: %.3f s (best of %d; %s)\n', ...
       best(1), runs, sprintf('%.3f ', seconds(:, 1)));
printf('binary-heap Dijkstra, same graph:            %.3f s (best of %d; %s)\n', ...
       best(2), runs, sprintf('%.3f ', seconds(:, 2)));
printf('ostrevel / binary heap: %.2f (best times), %.2f (run by run median)\n', ...
       best(1) / best(2), median(seconds(:, 1) ./ seconds(:, 2)));
