// The multi-trait mixed model written out densely for the tests, from the
// textbook definitions:
//   V = sum_r G_r (x) K_r + R (x) I + the environmental terms of each trait
//       on its own diagonal block,
//   logL = -1/2 (log|V| + log|X'V^-1 X| + y'Py),  P = V^-1 - V^-1X(X'V^-1X)^-X'V^-1,
// with the log-determinant of X'V^-1X over its non-zero eigenvalues (X may
// be rank deficient). Parameters theta = [vc, covc] in the program's layout,
// which the tests spell out here again: per trait [environmental terms,
// relationship terms, residual]; covariances per group (relationship terms,
// residual) over the pairs (0,1), (0,2), ..., (T-2,T-1).
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <armadillo>

#include "numeric/team.h"

namespace mtdense {

struct Model {
    int T = 0;                                  // traits
    arma::uword n = 0;                          // records per trait
    arma::mat X;                                // N x p, block diagonal
    arma::vec y;                                // N, trait-major
    std::vector<arma::mat> K;                   // relationship terms (n x n)
    std::vector<std::vector<arma::mat>> env;    // per trait its environmental terms

    int R() const { return static_cast<int>(K.size()); }
    int pairs() const { return T * (T - 1) / 2; }
    int n_vc() const {
        int s = 0;
        for (int t = 0; t < T; ++t) s += static_cast<int>(env[t].size()) + R() + 1;
        return s;
    }
    int n_covc() const { return (R() + 1) * pairs(); }
    int start(int t) const {
        int s = 0;
        for (int u = 0; u < t; ++u) s += static_cast<int>(env[u].size()) + R() + 1;
        return s;
    }
    // Position in theta of trait t's variance in group g (g = R: residual).
    int var_pos(int t, int g) const { return start(t) + static_cast<int>(env[t].size()) + g; }
    // Position in theta of the covariance of traits i < j in group g.
    int cov_pos(int g, int i, int j) const {
        int p = 0;
        for (int a = 0; a < T; ++a)
            for (int b = a + 1; b < T; ++b, ++p)
                if (a == i && b == j) return n_vc() + g * pairs() + p;
        return -1;
    }
    // Position in theta of element (a, b) of group g's between-trait matrix.
    int pos(int g, int a, int b) const {
        return a == b ? var_pos(a, g) : cov_pos(g, std::min(a, b), std::max(a, b));
    }
    // Matrix of group g (g = R: identity).
    arma::mat group_K(int g) const { return g < R() ? K[g] : arma::eye(n, n); }
};

// Z Z' of n records in g groups (record i in group i % g).
inline arma::sp_fmat group_incidence(arma::uword n, arma::uword g) {
    arma::fmat Z(n, n, arma::fill::zeros);
    for (arma::uword i = 0; i < n; ++i)
        for (arma::uword j = 0; j < n; ++j)
            if (i % g == j % g) Z(i, j) = 1;
    return arma::sp_fmat(Z);
}

// Unit matrix E_ab of order T.
inline arma::mat unit(int T, int a, int b) {
    arma::mat E(T, T, arma::fill::zeros);
    E(a, b) = 1;
    return E;
}

// dV / d theta_k, every parameter in layout order.
inline std::vector<arma::mat> derivatives(const Model& m) {
    std::vector<arma::mat> d;
    for (int t = 0; t < m.T; ++t) {
        for (const arma::mat& Z : m.env[t]) d.push_back(arma::kron(unit(m.T, t, t), Z));
        for (int g = 0; g <= m.R(); ++g) d.push_back(arma::kron(unit(m.T, t, t), m.group_K(g)));
    }
    for (int g = 0; g <= m.R(); ++g)
        for (int i = 0; i < m.T; ++i)
            for (int j = i + 1; j < m.T; ++j)
                d.push_back(arma::kron(unit(m.T, i, j) + unit(m.T, j, i), m.group_K(g)));
    return d;
}

// V from theta: each group's between-trait matrix G_g on the blocks of its
// matrix K_g (G_g (x) K_g), the environmental terms on their trait's block.
// With the derivatives given, the same as sum_k theta_k dV_k.
inline arma::mat V_of(const Model& m, const arma::vec& theta, const std::vector<arma::mat>* dV = nullptr) {
    arma::mat V(m.T * m.n, m.T * m.n, arma::fill::zeros);
    if (dV) {
        for (std::size_t k = 0; k < dV->size(); ++k) V += theta[k] * (*dV)[k];
        return V;
    }
    auto block = [&](int a, int b) { return V.submat(a * m.n, b * m.n, a * m.n + m.n - 1, b * m.n + m.n - 1); };
    for (int t = 0; t < m.T; ++t)
        for (std::size_t k = 0; k < m.env[t].size(); ++k) block(t, t) += theta[m.start(t) + k] * m.env[t][k];
    for (int g = 0; g <= m.R(); ++g)
        for (int a = 0; a < m.T; ++a)
            for (int b = 0; b < m.T; ++b) {
                const double x = theta[m.pos(g, a, b)];
                if (g < m.R())
                    block(a, b) += x * m.K[g];
                else
                    block(a, b).diag() += x;
            }
    return V;
}

struct Reml {
    arma::mat P;   // empty unless asked for
    double logL = 0;
};

// The log-likelihood at theta, and P when `with_P`. With V = L L' and
// [W_X w_y] = L^-1 [X y]: X'V^-1X = W_X'W_X and
// y'Py = w_y'w_y - w_y'W_X (X'V^-1X)^- W_X'w_y.
inline Reml reml(const Model& m, const arma::vec& theta, const std::vector<arma::mat>* dV = nullptr,
                 bool with_P = true) {
    Reml r;
    const arma::mat V = V_of(m, theta, dV);
    arma::mat L;
    if (!arma::chol(L, V, "lower")) {
        // Outside the parameter space (V not positive definite).
        r.logL = -std::numeric_limits<double>::infinity();
        return r;
    }
    const double ldV = 2.0 * arma::accu(arma::log(L.diag()));
    const arma::mat W = arma::solve(arma::trimatl(L), arma::join_rows(m.X, m.y));
    const arma::mat WX = W.head_cols(m.X.n_cols);
    const arma::vec wy = W.col(m.X.n_cols);
    const arma::mat C = WX.t() * WX;
    const arma::vec ev = arma::eig_sym(C);
    double ldC = 0;
    for (double e : ev)
        if (e > ev.max() * 1e-10) ldC += std::log(e);
    const arma::mat Ci = arma::pinv(C);
    const arma::vec Xy = WX.t() * wy;
    const double yPy = arma::dot(wy, wy) - arma::as_scalar(Xy.t() * Ci * Xy);
    r.logL = -0.5 * (ldV + ldC + yPy);
    if (with_P) {
        const arma::mat Li = arma::inv(arma::trimatl(L));
        r.P = Li.t() * Li;
        const arma::mat VX = r.P * m.X;
        r.P -= VX * Ci * VX.t();
    }
    return r;
}

// The log-likelihood alone.
inline double log_likelihood(const Model& m, const arma::vec& theta) { return reml(m, theta, nullptr, false).logL; }

// One EM-REML step, densely: an environmental variance s of trait t becomes
// s + s^2 (Py' dV Py - tr(P dV)) / n; each group's between-trait matrix G
// becomes G + G D G / n with D(c, d) = Py' (E_cd (x) K) Py - tr(P (E_cd (x) K)).
inline arma::vec em_step(const Model& m, const arma::vec& theta) {
    const Reml d = reml(m, theta);
    const arma::vec Py = d.P * m.y;
    const double n = static_cast<double>(m.n);
    arma::vec out = theta;
    for (int t = 0; t < m.T; ++t)
        for (std::size_t k = 0; k < m.env[t].size(); ++k) {
            const arma::mat dV = arma::kron(unit(m.T, t, t), m.env[t][k]);
            const double s = theta[m.start(t) + k];
            const double q = arma::as_scalar(Py.t() * dV * Py), tr = arma::trace(d.P * dV);
            out[m.start(t) + k] = s + s * s * (q - tr) / n;
        }
    for (int g = 0; g <= m.R(); ++g) {
        arma::mat G(m.T, m.T), D(m.T, m.T);
        for (int a = 0; a < m.T; ++a)
            for (int b = 0; b < m.T; ++b) {
                G(a, b) = theta[m.pos(g, a, b)];
                const arma::mat E = arma::kron(unit(m.T, a, b), m.group_K(g));
                D(a, b) = arma::as_scalar(Py.t() * E * Py) - arma::trace(d.P * E);
            }
        const arma::mat Gn = G + G * D * G / n;
        for (int a = 0; a < m.T; ++a) {
            out[m.var_pos(a, g)] = Gn(a, a);
            for (int b = a + 1; b < m.T; ++b) out[m.cov_pos(g, a, b)] = Gn(a, b);
        }
    }
    return out;
}

// Central-difference gradient of the log-likelihood.
inline arma::vec gradient(const Model& m, const arma::vec& theta, double h = 1e-5) {
    arma::vec g(theta.n_elem);
    for (arma::uword k = 0; k < theta.n_elem; ++k) {
        arma::vec a = theta, b = theta;
        a[k] += h;
        b[k] -= h;
        g[k] = (log_likelihood(m, a) - log_likelihood(m, b)) / (2 * h);
    }
    return g;
}

// ---- the supremum over the parameter space ------------------------------------
//
// The REML log-likelihood maximised over non-negative environmental
// variances and positive semi-definite between-trait matrices, by a
// quasi-Newton (BFGS) search in a parametrisation that has no edge: each
// environmental variance is a^2 and each between-trait matrix L L' with L
// lower triangular. A maximum on the edge of the parameter space is an
// ordinary point there (a = 0, or L of lower rank). The gradient is the
// score 0.5 (y'P dV P y - tr(P dV)) by the chain rule.

struct Supremum {
    arma::vec theta;
    double logL = -std::numeric_limits<double>::infinity();
};

struct CholParam {
    const Model& m;
    std::vector<arma::uword> env_pos;                      // theta position of each a
    arma::uword n_phi = 0;

    explicit CholParam(const Model& mm) : m(mm) {
        for (int t = 0; t < m.T; ++t)
            for (std::size_t k = 0; k < m.env[t].size(); ++k) env_pos.push_back(m.start(t) + k);
        n_phi = env_pos.size() + (m.R() + 1) * m.T * (m.T + 1) / 2;
    }
    // theta and d theta / d phi.
    arma::vec theta(const arma::vec& phi, arma::mat* J = nullptr) const {
        arma::vec th(m.n_vc() + m.n_covc(), arma::fill::zeros);
        if (J) J->zeros(th.n_elem, n_phi);
        arma::uword q = 0;
        for (arma::uword k = 0; k < env_pos.size(); ++k, ++q) {
            th[env_pos[k]] = phi[q] * phi[q];
            if (J) (*J)(env_pos[k], q) = 2 * phi[q];
        }
        for (int g = 0; g <= m.R(); ++g) {
            arma::mat L(m.T, m.T, arma::fill::zeros);
            const arma::uword q0 = q;
            for (int i = 0; i < m.T; ++i)
                for (int j = 0; j <= i; ++j) L(i, j) = phi[q++];
            const arma::mat G = L * L.t();
            for (int a = 0; a < m.T; ++a)
                for (int b = a; b < m.T; ++b) th[m.pos(g, a, b)] = G(a, b);
            if (!J) continue;
            arma::uword r = q0;
            for (int i = 0; i < m.T; ++i)
                for (int j = 0; j <= i; ++j, ++r) {
                    // dG = E_ij L' + L E_ji: dG(a, b) = [a == i] L(b, j) + L(a, j) [b == i].
                    for (int a = 0; a < m.T; ++a)
                        for (int b = a; b < m.T; ++b)
                            (*J)(m.pos(g, a, b), r) = (a == i ? L(b, j) : 0.0) + (b == i ? L(a, j) : 0.0);
                }
        }
        return th;
    }
    arma::vec phi(const arma::vec& th) const {
        arma::vec p(n_phi);
        arma::uword q = 0;
        for (arma::uword k = 0; k < env_pos.size(); ++k) p[q++] = std::sqrt(std::max(th[env_pos[k]], 0.0));
        for (int g = 0; g <= m.R(); ++g) {
            arma::mat G(m.T, m.T);
            for (int a = 0; a < m.T; ++a)
                for (int b = 0; b < m.T; ++b) G(a, b) = th[m.pos(g, a, b)];
            arma::vec l;
            arma::mat E;
            arma::eig_sym(l, E, G);
            l = arma::clamp(l, 1e-8 * std::max(1.0, l.max()), arma::datum::inf);
            const arma::mat L = arma::chol(E * arma::diagmat(l) * E.t(), "lower");
            for (int i = 0; i < m.T; ++i)
                for (int j = 0; j <= i; ++j) p[q++] = L(i, j);
        }
        return p;
    }
};

// Best point of BFGS runs from each start (theta vectors inside the space).
// The search runs on one thread: its matrices are small, and on more
// threads the many short BLAS calls only wait for each other.
inline Supremum maximise(const Model& m, const std::vector<arma::vec>& starts, int max_iter = 1000) {
    const kavrin_numeric::TeamLimit serial(1);
    const CholParam cp(m);
    const std::vector<arma::mat> dV = derivatives(m);
    // -logL and its gradient in phi.
    auto f = [&](const arma::vec& phi, arma::vec* grad) {
        arma::mat J;
        const arma::vec th = cp.theta(phi, grad ? &J : nullptr);
        const Reml r = reml(m, th, &dV, grad != nullptr);
        if (!std::isfinite(r.logL)) return std::numeric_limits<double>::infinity();
        if (grad) {
            const arma::vec Py = r.P * m.y;
            arma::vec s(th.n_elem);
            for (arma::uword k = 0; k < th.n_elem; ++k)
                s[k] = 0.5 * (arma::dot(Py, dV[k] * Py) - arma::dot(r.P, dV[k]));
            *grad = -J.t() * s;
        }
        return -r.logL;
    };
    Supremum best;
    for (const arma::vec& st : starts) {
        arma::vec x = cp.phi(st);
        arma::vec g;
        double fx = f(x, &g);
        if (!std::isfinite(fx)) continue;
        arma::mat Hi = arma::eye(x.n_elem, x.n_elem);
        int stall = 0;
        for (int it = 0; it < max_iter && stall < 10; ++it) {
            arma::vec d = -Hi * g;
            if (arma::dot(d, g) >= 0) {
                Hi.eye();
                d = -g;
            }
            double t = 1, ft = 0;
            arma::vec xt, gt;
            bool ok = false;
            for (int ls = 0; ls < 60; ++ls, t *= 0.5) {
                xt = x + t * d;
                ft = f(xt, nullptr);
                if (std::isfinite(ft) && ft <= fx + 1e-4 * t * arma::dot(g, d)) {
                    ok = true;
                    break;
                }
            }
            if (!ok) {
                if (Hi.is_diagmat() && arma::all(Hi.diag() == 1.0)) break;
                Hi.eye();
                ++stall;
                continue;
            }
            f(xt, &gt);
            const arma::vec sv = xt - x, yv = gt - g;
            const double sy = arma::dot(sv, yv);
            stall = fx - ft < 1e-9 ? stall + 1 : 0;
            x = xt;
            fx = ft;
            g = gt;
            if (sy > 1e-14) {
                const double rho = 1 / sy;
                const arma::mat I = arma::eye(x.n_elem, x.n_elem);
                Hi = (I - rho * sv * yv.t()) * Hi * (I - rho * yv * sv.t()) + rho * sv * sv.t();
            }
            if (arma::abs(g).max() < 1e-9) break;
        }
        if (-fx > best.logL) {
            best.logL = -fx;
            best.theta = cp.theta(x);
        }
    }
    return best;
}

// ---- iteration records of a run's log ------------------------------------------

// One record "[AI] k logL v_1 ... v_m" (fields separated by blanks or tabs):
// the log-likelihood of the point evaluated and the point that follows.
struct Record {
    std::string tag;
    double logL = 0;
    arma::vec theta;
};

inline std::vector<Record> iteration_records(const std::string& log, arma::uword n_theta) {
    std::vector<Record> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("[AI]", 0) != 0 && line.rfind("[EM]", 0) != 0) continue;
        std::istringstream f(line);
        Record r;
        double iter = 0;
        f >> r.tag >> iter >> r.logL;
        r.theta.set_size(n_theta);
        for (arma::uword k = 0; k < n_theta; ++k) f >> r.theta[k];
        if (f) out.push_back(r);
    }
    return out;
}

}  // namespace mtdense
