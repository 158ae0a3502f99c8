% ostrevel from one corner of a 1000 x 1000 grid (1,000,000 vertices, random weights), run to
% the end of the front. Prints the wall-clock seconds of the call.
rand('seed', 1);
W = grid_graph(1000, 1000, @(m) 0.5 + rand(m, 1));
runs = 3;
seconds = zeros(runs, 1);
for k = 1:runs
  t = tic();
  [D, S] = ostrevel(W, 0, [], 1e9);
  seconds(k) = toc(t);
end
assert(all(S == -1));
printf('ostrevel, 1000 x 1000 grid, one start point: %.3f s (best of %d; %s)\n', ...
       min(seconds), runs, sprintf('%.3f ', seconds));
