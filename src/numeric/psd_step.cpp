#include "numeric/psd_step.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Parameters whose information, against the square of their unit, is this
// far below the largest are taken as carrying none.
constexpr double NO_INFORMATION = 1e-12;

// Scaled eigenvalue the interior-point method starts at least this far from.
constexpr double START_MARGIN = 1e-6;

// Duality gap (log-likelihood units) at which the barrier method stops.
constexpr double GAP = 1e-11;

arma::mat scaled(const arma::mat& M, const arma::vec& unit) {
    const arma::vec r = 1.0 / arma::sqrt(unit);
    return M % (r * r.t());
}

// Elements (i <= j) of a block with their position in x.
struct Element {
    arma::uword i, j, p;
};

std::vector<Element> elements(const PsdBlock& b) {
    std::vector<Element> e;
    const arma::uword k = b.pos.n_rows;
    for (arma::uword i = 0; i < k; ++i)
        for (arma::uword j = i; j < k; ++j) e.push_back({i, j, b.pos(i, j)});
    return e;
}

// Unit of each parameter: sqrt(unit_i unit_j) of its element.
arma::vec parameter_units(arma::uword n, const std::vector<PsdBlock>& blocks) {
    arma::vec u(n, arma::fill::ones);
    for (const PsdBlock& b : blocks)
        for (const Element& e : elements(b)) u[e.p] = std::sqrt(b.unit[e.i] * b.unit[e.j]);
    return u;
}

// Cholesky factor of A + tau diag(A), tau raised from 0 until it exists.
arma::mat regularised_chol(const arma::mat& A) {
    arma::mat R;
    if (arma::chol(R, A)) return R;
    const arma::vec dg = A.diag();
    for (double tau = 1e-12; tau <= 1.0; tau *= 100) {
        arma::mat B = A;
        B.diag() += tau * dg;
        if (arma::chol(R, B)) return R;
    }
    arma::mat B = A;
    B.diag() += dg + 1.0;
    arma::chol(R, B);
    return R;
}

arma::vec chol_solve(const arma::mat& R, const arma::vec& b) {
    const arma::vec w = arma::solve(arma::trimatl(R.t()), b);
    return arma::solve(arma::trimatu(R), w);
}

// One block's share of the barrier -mu log det(M - floor D) at z (D the
// diagonal of the block's units): value, gradient and Hessian over the
// block's parameters (in `el` order). False when M - floor D is not
// positive definite.
bool block_barrier(const arma::vec& z, const PsdBlock& b, double floor, const std::vector<Element>& el,
                   double& logdet, arma::vec& grad, arma::mat& hess) {
    arma::mat M = psd_block_matrix(z, b);
    if (floor > 0) M.diag() -= floor * b.unit;
    arma::mat R;
    if (!arma::chol(R, M)) return false;
    logdet = 2.0 * arma::accu(arma::log(R.diag()));
    if (!std::isfinite(logdet)) return false;
    const arma::mat Ri = arma::inv(arma::trimatu(R));
    const arma::mat W = Ri * Ri.t();
    const arma::uword m = el.size();
    grad.set_size(m);
    hess.set_size(m, m);
    for (arma::uword a = 0; a < m; ++a) grad[a] = el[a].i == el[a].j ? W(el[a].i, el[a].i) : 2.0 * W(el[a].i, el[a].j);
    // d2 log det / dz_p dz_q = -tr(W E_p W E_q), E_p = e_i e_j' (+ e_j e_i').
    for (arma::uword a = 0; a < m; ++a)
        for (arma::uword c = 0; c <= a; ++c) {
            const arma::uword pa[2][2] = {{el[a].i, el[a].j}, {el[a].j, el[a].i}};
            const arma::uword pc[2][2] = {{el[c].i, el[c].j}, {el[c].j, el[c].i}};
            const int na = el[a].i == el[a].j ? 1 : 2, nc = el[c].i == el[c].j ? 1 : 2;
            double t = 0;
            for (int u = 0; u < na; ++u)
                for (int v = 0; v < nc; ++v) t += W(pa[u][1], pc[v][0]) * W(pc[v][1], pa[u][0]);
            hess(a, c) = hess(c, a) = -t;
        }
    return true;
}

}  // namespace

arma::mat psd_block_matrix(const arma::vec& x, const PsdBlock& b) {
    const arma::uword k = b.pos.n_rows;
    arma::mat M(k, k);
    for (arma::uword i = 0; i < k; ++i)
        for (arma::uword j = 0; j < k; ++j) M(i, j) = x[b.pos(i, j)];
    return M;
}

double psd_block_min_eig(const arma::vec& x, const PsdBlock& b) {
    const arma::mat S = scaled(psd_block_matrix(x, b), b.unit);
    if (!S.is_finite()) return -inf;
    if (S.n_rows == 1) return S(0, 0);
    arma::vec ev;
    if (!arma::eig_sym(ev, S)) return -inf;
    return ev.min();
}

namespace {

// The scaled eigenvalues of block b at x below PSD_ZERO set to zero,
// written into out (b untouched, bit for bit, when it has none).
void zero_low_eigenvalues(arma::vec& out, const arma::vec& x, const PsdBlock& b) {
    const arma::mat S = scaled(psd_block_matrix(x, b), b.unit);
    if (!S.is_finite()) return;
    if (S.n_rows == 1) {
        if (S(0, 0) < PSD_ZERO) out[b.pos(0, 0)] = 0;
        return;
    }
    arma::vec ev;
    arma::mat E;
    if (!arma::eig_sym(ev, E, S) || !(ev.min() < PSD_ZERO)) return;
    ev.transform([](double v) { return v < PSD_ZERO ? 0.0 : v; });
    const arma::mat C = (E.each_row() % ev.t()) * E.t();
    const arma::vec r = arma::sqrt(b.unit);
    const arma::mat M = C % (r * r.t());
    for (const Element& e : elements(b)) out[e.p] = e.i == e.j ? M(e.i, e.i) : 0.5 * (M(e.i, e.j) + M(e.j, e.i));
}

}  // namespace

arma::vec psd_clean(const arma::vec& x, const std::vector<PsdBlock>& blocks) {
    arma::vec out = x;
    for (const PsdBlock& b : blocks) zero_low_eigenvalues(out, x, b);
    return out;
}


std::vector<int> psd_ranks(const arma::vec& x, const std::vector<PsdBlock>& blocks) {
    std::vector<int> ranks;
    for (const PsdBlock& b : blocks) {
        const arma::mat S = scaled(psd_block_matrix(x, b), b.unit);
        arma::vec ev;
        if (S.n_rows == 1)
            ev = arma::vec{S(0, 0)};
        else if (!arma::eig_sym(ev, S))
            ev.zeros(S.n_rows);
        ranks.push_back(static_cast<int>(arma::accu(ev > PSD_ZERO)));
    }
    return ranks;
}

PsdStep psd_step(const arma::vec& x, const arma::vec& s, const arma::mat& H, const std::vector<PsdBlock>& blocks,
                 double lambda, const std::vector<double>* floors) {
    const arma::uword n = x.n_elem;
    auto floor_of = [floors](std::size_t k) { return floors && k < floors->size() ? (*floors)[k] : 0.0; };
    PsdStep out;
    out.d.zeros(n);
    if (n == 0 || !s.is_finite() || !H.is_finite()) return out;

    // Parameters that carry information move; a block with a diagonal
    // element that does not is held as a whole.
    const arma::vec u = parameter_units(n, blocks);
    const arma::vec info = H.diag() % u % u;
    const double top = info.max();
    std::vector<char> free(n, 0);
    for (arma::uword p = 0; p < n; ++p) free[p] = top > 0 && info[p] > NO_INFORMATION * top;
    std::vector<char> held_block(blocks.size(), 0);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        for (arma::uword i = 0; i < blocks[k].pos.n_rows; ++i)
            if (!free[blocks[k].pos(i, i)]) held_block[k] = 1;
        if (held_block[k])
            for (const Element& e : elements(blocks[k])) free[e.p] = 0;
    }
    std::vector<arma::uword> fv;
    for (arma::uword p = 0; p < n; ++p)
        if (free[p]) fv.push_back(p);
    if (fv.empty()) return out;
    const arma::uvec F(fv);
    std::vector<arma::uword> where(n, n);
    for (arma::uword a = 0; a < F.n_elem; ++a) where[F[a]] = a;

    const arma::mat HFF = H.submat(F, F);
    arma::mat HF = 0.5 * (HFF + HFF.t());
    if (lambda > 0) HF.diag() += lambda * arma::vec(HF.diag());
    const arma::vec sF = s.elem(F);
    const arma::mat RF = regularised_chol(HF);
    const arma::mat Hm = RF.t() * RF;   // the (regularised) model matrix
    auto gain_of = [&](const arma::vec& dF) {
        return arma::dot(sF, dF) - 0.5 * arma::dot(dF, HFF * dF);
    };

    // The unconstrained maximiser, when it stays in every cone.
    {
        const arma::vec dF = chol_solve(RF, sF);
        out.newton.zeros(n);
        out.newton.elem(F) = dF;
        arma::vec z = x;
        z.elem(F) += dF;
        bool inside = dF.is_finite();
        for (std::size_t k = 0; k < blocks.size() && inside; ++k)
            if (!held_block[k]) inside = psd_block_min_eig(z, blocks[k]) >= floor_of(k);
        if (inside) {
            out.d.elem(F) = dF;
            out.gain = gain_of(dF);
            return out;
        }
    }
    out.constrained = true;

    // Strictly feasible start: x, with each block's scaled eigenvalues
    // raised to at least START_MARGIN above its floor.
    arma::vec z = x;
    std::vector<std::size_t> active;
    std::vector<std::vector<Element>> els;
    double m_total = 0;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        if (held_block[k]) continue;
        const PsdBlock& b = blocks[k];
        active.push_back(k);
        els.push_back(elements(b));
        m_total += static_cast<double>(b.pos.n_rows);
        const double lmin = psd_block_min_eig(z, b) - floor_of(k);
        if (!(lmin >= START_MARGIN)) {
            const double shift = std::isfinite(lmin) ? START_MARGIN - lmin : 1.0;
            for (arma::uword i = 0; i < b.pos.n_rows; ++i) z[b.pos(i, i)] += shift * b.unit[i];
        }
    }

    // phi(z) = -s'd + 1/2 d'Hm d - mu sum log det M_b, with its gradient and
    // Hessian over the free parameters when asked.
    auto phi = [&](const arma::vec& zz, double mu, arma::vec* g, arma::mat* K) {
        const arma::vec dF = zz.elem(F) - x.elem(F);
        const arma::vec HdF = Hm * dF;
        double v = -arma::dot(sF, dF) + 0.5 * arma::dot(dF, HdF);
        if (g) *g = HdF - sF;
        if (K) *K = Hm;
        for (std::size_t a = 0; a < active.size(); ++a) {
            double ld = 0;
            arma::vec bg;
            arma::mat bh;
            if (!block_barrier(zz, blocks[active[a]], floor_of(active[a]), els[a], ld, bg, bh)) return inf;
            v -= mu * ld;
            if (g || K) {
                const std::vector<Element>& el = els[a];
                for (arma::uword i = 0; i < el.size(); ++i) {
                    const arma::uword pi = where[el[i].p];
                    if (g) (*g)[pi] -= mu * bg[i];
                    if (K)
                        for (arma::uword j = 0; j < el.size(); ++j) (*K)(pi, where[el[j].p]) -= mu * bh(i, j);
                }
            }
        }
        return v;
    };

    const double g0 = std::abs(gain_of(chol_solve(RF, sF)));
    double mu = std::max(1e-3, std::isfinite(g0) ? g0 : 1.0) / m_total;
    for (int outer = 0; outer < 60; ++outer) {
        for (int it = 0; it < 100; ++it) {
            arma::vec g;
            arma::mat K;
            const double f = phi(z, mu, &g, &K);
            if (!std::isfinite(f)) break;
            arma::mat RK;
            if (!arma::chol(RK, K)) RK = regularised_chol(K);
            const arma::vec step = -chol_solve(RK, g);
            const double dec = -arma::dot(g, step);
            if (!(dec > 1e-14)) break;
            double t = 1;
            bool moved = false;
            for (int ls = 0; ls < 80; ++ls, t *= 0.5) {
                arma::vec zt = z;
                zt.elem(F) += t * step;
                const double ft = phi(zt, mu, nullptr, nullptr);
                if (std::isfinite(ft) && ft <= f - 0.25 * t * dec) {
                    z = zt;
                    moved = true;
                    break;
                }
            }
            if (!moved || dec < 1e-12) break;
        }
        if (m_total * mu < GAP) break;
        mu *= 0.1;
    }

    std::vector<PsdBlock> at_edge;
    for (std::size_t k = 0; k < blocks.size(); ++k)
        if (!(floor_of(k) > 0)) at_edge.push_back(blocks[k]);
    const arma::vec zc = psd_clean(z, at_edge);
    arma::vec dF = zc.elem(F) - x.elem(F);
    // Cleaning must not cost what the barrier gained.
    if (gain_of(dF) < gain_of(z.elem(F) - x.elem(F)) - 1e-9) dF = z.elem(F) - x.elem(F);
    out.d.elem(F) = dF;
    out.gain = gain_of(dF);
    return out;
}
