% W = grid_graph(rows_, cols_, weight): the 4-neighbour grid of rows_ x cols_ vertices as a
% sparse matrix for ostrevel, each edge in both directions with the weights weight(m) returns
% for the m edges. Vertex (r, c), 0-based, has index r + c * rows_.
function W = grid_graph(rows_, cols_, weight)
  id = reshape(1:rows_ * cols_, rows_, cols_);
  from = [reshape(id(1:end-1, :), [], 1); reshape(id(:, 1:end-1), [], 1)];
  to = [reshape(id(2:end, :), [], 1); reshape(id(:, 2:end), [], 1)];
  w = weight(numel(from));
  n = rows_ * cols_;
  W = sparse([from; to], [to; from], [w; w], n, n);
end
