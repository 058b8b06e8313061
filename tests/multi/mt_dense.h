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
#include <vector>

#include <armadillo>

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

// V is linear in theta: V = sum_k theta_k dV_k.
inline arma::mat V_of(const Model& m, const arma::vec& theta) {
    const std::vector<arma::mat> d = derivatives(m);
    arma::mat V(m.T * m.n, m.T * m.n, arma::fill::zeros);
    for (std::size_t k = 0; k < d.size(); ++k) V += theta[k] * d[k];
    return V;
}

struct Reml {
    arma::mat P;
    double logL = 0;
};

inline Reml reml(const Model& m, const arma::vec& theta) {
    Reml r;
    const arma::mat V = V_of(m, theta);
    arma::mat Vi;
    if (!arma::inv_sympd(Vi, V)) {
        // Outside the parameter space (V not positive definite).
        r.logL = -std::numeric_limits<double>::infinity();
        return r;
    }
    const arma::mat C = m.X.t() * Vi * m.X;
    const arma::vec ev = arma::eig_sym(C);
    double ldC = 0;
    for (double e : ev)
        if (e > ev.max() * 1e-10) ldC += std::log(e);
    r.P = Vi - Vi * m.X * arma::pinv(C) * m.X.t() * Vi;
    double ldV = 0, sign = 0;
    arma::log_det(ldV, sign, V);
    r.logL = -0.5 * (ldV + ldC + arma::as_scalar(m.y.t() * r.P * m.y));
    return r;
}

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
                G(a, b) = a == b ? theta[m.var_pos(a, g)] : theta[m.cov_pos(g, std::min(a, b), std::max(a, b))];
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
        g[k] = (reml(m, a).logL - reml(m, b).logL) / (2 * h);
    }
    return g;
}

}  // namespace mtdense
