// The ranking objective: each true start against the windows around it and
// against a stretch of random sequence, fitted by Newton's method.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "train/train.h"

namespace quvel {

namespace {

// The nonzero entries of one row: dense values, then a 1 per one-hot group.
struct SparseRow {
  int32_t n = 0;
  // check() caps dense plus one-hot entries at 64, so row_of can fill these arrays without testing
  // bounds.
  int32_t col[64];
  double val[64];
};

void row_of(const RankProblem& p, int32_t r, SparseRow& out) {
  out.n = 0;
  for (int32_t j = 0; j < p.dense; ++j) {
    out.col[out.n] = j;
    out.val[out.n++] =
        p.values[static_cast<size_t>(r) * static_cast<size_t>(p.dense) + static_cast<size_t>(j)];
  }
  for (int32_t g = 0; g < p.hot_groups; ++g) {
    out.col[out.n] =
        p.hot[static_cast<size_t>(r) * static_cast<size_t>(p.hot_groups) + static_cast<size_t>(g)];
    out.val[out.n++] = 1.0;
  }
}

double score_of(const SparseRow& x, const std::vector<double>& w) {
  double s = 0;
  for (int32_t k = 0; k < x.n; ++k) s += w[static_cast<size_t>(x.col[k])] * x.val[k];
  return s;
}

using Matrix = std::vector<std::vector<double>>;

// Touches only the n by n cells where both columns are nonzero, and fills both triangles.
void add_outer(Matrix& h, const SparseRow& x, double weight) {
  for (int32_t a = 0; a < x.n; ++a) {
    const double wa = weight * x.val[a];
    std::vector<double>& row = h[static_cast<size_t>(x.col[a])];
    for (int32_t b = 0; b < x.n; ++b) row[static_cast<size_t>(x.col[b])] += wa * x.val[b];
  }
}

void add_row(std::vector<double>& v, const SparseRow& x, double weight) {
  for (int32_t k = 0; k < x.n; ++k) v[static_cast<size_t>(x.col[k])] += weight * x.val[k];
}

void check(const RankProblem& p) {
  if (p.dense + p.hot_groups > 64) throw std::runtime_error("ranking: too many entries per row");
  if (p.group_begin.size() < 2 || p.group_begin.back() != p.shared_begin ||
      p.shared_begin > p.rows())
    throw std::runtime_error("ranking: malformed groups");
  for (size_t g = 0; g + 1 < p.group_begin.size(); ++g) {
    if (p.group_begin[g] >= p.group_begin[g + 1]) throw std::runtime_error("ranking: empty group");
  }
  for (int32_t c : p.hot) {
    if (c < p.dense || c >= p.columns) {
      throw std::runtime_error("ranking: one-hot column out of range");
    }
  }
}

// Loss, and optionally its gradient and Hessian.
double evaluate_loss(const RankProblem& p, const std::vector<double>& w, double ridge,
                     std::vector<double>* grad, Matrix* hess, std::vector<double>& s) {
  const size_t d = static_cast<size_t>(p.columns);
  const int32_t rows = p.rows();
  s.resize(static_cast<size_t>(rows));
  SparseRow x;
  for (int32_t r = 0; r < rows; ++r) {
    row_of(p, r, x);
    s[static_cast<size_t>(r)] = score_of(x, w);
  }
  // The shared rows, relative to their own maximum.
  double shared_max = -std::numeric_limits<double>::infinity(), shared_sum = 0;
  for (int32_t r = p.shared_begin; r < rows; ++r) {
    shared_max = std::max(shared_max, s[static_cast<size_t>(r)]);
  }
  std::vector<double> shared_g(d, 0.0);
  Matrix shared_h;
  if (hess) shared_h.assign(d, std::vector<double>(d, 0.0));
  for (int32_t r = p.shared_begin; r < rows; ++r) {
    const double e = std::exp(s[static_cast<size_t>(r)] - shared_max);
    shared_sum += e;
    if (grad || hess) {
      row_of(p, r, x);
      add_row(shared_g, x, e);
      if (hess) add_outer(shared_h, x, e);
    }
  }
  const bool any_shared = p.shared_begin < rows && p.shared_weight > 0;
  const double log_weight = any_shared ? std::log(p.shared_weight) : 0.0;

  double loss = 0;
  if (grad) grad->assign(d, 0.0);
  if (hess) hess->assign(d, std::vector<double>(d, 0.0));
  std::vector<double> mean(d);
  for (size_t g = 0; g + 1 < p.group_begin.size(); ++g) {
    const int32_t begin = p.group_begin[g], end = p.group_begin[g + 1];
    double m = any_shared ? shared_max + log_weight : -std::numeric_limits<double>::infinity();
    for (int32_t r = begin; r < end; ++r) m = std::max(m, s[static_cast<size_t>(r)]);
    double a = any_shared ? std::exp(shared_max + log_weight - m) * shared_sum : 0.0;
    for (int32_t r = begin; r < end; ++r) a += std::exp(s[static_cast<size_t>(r)] - m);
    loss += m + std::log(a) - s[static_cast<size_t>(begin)];
    if (!grad && !hess) continue;
    std::fill(mean.begin(), mean.end(), 0.0);
    const double kappa = any_shared ? std::exp(shared_max + log_weight - m) / a : 0.0;
    for (size_t j = 0; j < d; ++j) mean[j] = kappa * shared_g[j];
    for (int32_t r = begin; r < end; ++r) {
      row_of(p, r, x);
      const double q = std::exp(s[static_cast<size_t>(r)] - m) / a;
      add_row(mean, x, q);
      if (hess) add_outer(*hess, x, q);
    }
    if (grad) {
      for (size_t j = 0; j < d; ++j) (*grad)[j] += mean[j];
      row_of(p, begin, x);
      add_row(*grad, x, -1.0);
    }
    if (hess) {
      for (size_t i = 0; i < d; ++i) {
        for (size_t j = 0; j < d; ++j) (*hess)[i][j] += kappa * shared_h[i][j] - mean[i] * mean[j];
      }
    }
  }
  for (size_t j = 0; j < d; ++j) {
    loss += 0.5 * ridge * w[j] * w[j];
    if (grad) (*grad)[j] += ridge * w[j];
    if (hess) (*hess)[j][j] += ridge;
  }
  return loss;
}

}  // namespace

double ranking_loss(const RankProblem& p, const std::vector<double>& w, double ridge,
                    std::vector<double>* gradient) {
  check(p);
  if (w.size() != static_cast<size_t>(p.columns)) throw std::runtime_error("ranking: weight count");
  std::vector<double> scores;
  return evaluate_loss(p, w, ridge, gradient, nullptr, scores);
}

std::vector<double> fit_ranking(const RankProblem& p, double ridge, int32_t max_steps) {
  check(p);
  if (!(ridge > 0)) throw std::runtime_error("ranking: the ridge must be positive");
  std::vector<double> w(static_cast<size_t>(p.columns), 0.0), grad;
  Matrix hess;
  std::vector<double> scores;  // reused by every evaluation
  double loss = evaluate_loss(p, w, ridge, &grad, &hess, scores);
  for (int32_t step = 0; step < max_steps; ++step) {
    std::vector<double> minus_grad(grad.size());
    for (size_t j = 0; j < grad.size(); ++j) minus_grad[j] = -grad[j];
    const std::vector<double> dir =
        solve_spd(hess, minus_grad, "ranking: Hessian not positive definite");
    double slope = 0;
    for (size_t j = 0; j < dir.size(); ++j) slope += grad[j] * dir[j];
    if (-slope < 1e-10 * (1.0 + std::abs(loss))) break;  // Newton decrement: converged
    double t = 1.0;
    std::vector<double> next(w.size());
    double next_loss = loss;
    for (int halvings = 0; halvings < 40; ++halvings, t *= 0.5) {
      for (size_t j = 0; j < w.size(); ++j) next[j] = w[j] + t * dir[j];
      next_loss = evaluate_loss(p, next, ridge, nullptr, nullptr, scores);
      if (next_loss <= loss + 1e-4 * t * slope) break;
    }
    if (!(next_loss < loss)) break;
    w = next;
    loss = evaluate_loss(p, w, ridge, &grad, &hess, scores);
  }
  return w;
}

}  // namespace quvel
