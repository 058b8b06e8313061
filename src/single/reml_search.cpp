#include "single/reml_search.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/utils.h"
#include "logger.h"
#include "numeric/numeric.h"
#include "single/st_reml.h"

namespace {

// Log-likelihood differences within the rounding of the precision: a point
// this little below the best is as good as the best.
template <typename T>
T rounding_of(T logL) {
    return T(100) * std::numeric_limits<T>::epsilon() * std::max(T(1), std::abs(logL));
}

// Every variance below tol set to zero with the covariances of its row in
// the same block (a principal submatrix of a positive semi-definite matrix
// padded with zeros is positive semi-definite again).
template <typename T>
void zero_small(arma::Col<T>& theta, const std::vector<PsdBlock>& blocks, T tol) {
    for (const PsdBlock& b : blocks) {
        const arma::uword k = b.pos.n_rows;
        for (arma::uword i = 0; i < k; ++i) {
            if (!(theta[b.pos(i, i)] < tol)) continue;
            for (arma::uword j = 0; j < k; ++j) theta[b.pos(i, j)] = 0;
        }
    }
}

template <typename T>
arma::vec to_double(const arma::Col<T>& v) {
    return arma::conv_to<arma::vec>::from(v);
}

}  // namespace

template <typename T>
T reml_change(const arma::Col<T>& a, const arma::Col<T>& b) {
    return arma::accu(arma::square(b - a)) / arma::accu(arma::square(b));
}

template <typename T>
RemlResult<T> reml_search(const arma::Col<T>& start, const std::vector<std::string>& schedule,
                          const std::vector<PsdBlock>& blocks, T tol, const RemlCallbacks<T>& cb,
                          const RemlEffects<T>& effects) {
    RemlResult<T> res;
    arma::Col<T> kept_Py, kept_beta, kept_beta_SE;
    T kept_logL = 0;
    auto keep = [&] {
        kept_Py = effects.Py;
        kept_beta = effects.beta;
        kept_beta_SE = effects.beta_SE;
        kept_logL = effects.logL;
    };
    auto restore = [&] {
        effects.Py = kept_Py;
        effects.beta = kept_beta;
        effects.beta_SE = kept_beta_SE;
        effects.logL = kept_logL;
    };
    const std::size_t L = schedule.size();
    arma::Col<T> trial = start;
    arma::Col<T> best, score;
    arma::Mat<T> ai;
    T best_logL = 0;
    // The highest log-likelihood accepted: a point within rounding of it is
    // accepted too, and comparing with it keeps rounding from adding up.
    T top_logL = 0;
    bool have_best = false;
    // Damping of the AI step (Levenberg-Marquardt, Nielsen's rule): zero
    // until a point is refused, then adapted to how well the quadratic model
    // predicted the gain of each accepted step, and zero again once it does.
    double lambda = 0, nu = 2;
    double predicted = 0;   // gain the model promised for the trial (0: EM)
    T trial_from = 0;       // log-likelihood of the point the trial left
    bool trial_evaluated = false;

    // Evaluates `trial`; true when it becomes the best point (its score and
    // average information then stand in `score` and `ai`).
    auto try_point = [&](T& logL) {
        const bool pd = cb.evaluate(trial, logL);
        trial_evaluated = true;
        const bool better = (pd || !have_best) &&
                            (!have_best || (std::isfinite(static_cast<double>(logL)) &&
                                            logL >= top_logL - rounding_of(top_logL)));
        if (!better) {
            ++res.refused;
            return false;
        }
        best = trial;
        best_logL = logL;
        top_logL = have_best ? std::max(top_logL, logL) : logL;
        have_best = true;
        keep();
        cb.information(score, ai);
        return true;
    };
    // The AI step from the best point restricted to the cones: `next` and the
    // gain its quadratic model promises. Blocks far from the edge keep a
    // share of their smallest eigenvalue (REML_KEEP_SHARE). Where the Newton
    // point leaves only such blocks, `trial` is the Newton step halved until
    // they keep that share (far from the edge the model, fitted where the
    // iterations stand, is not trusted to trade one component against
    // another); otherwise it is `next`.
    struct AiStep {
        arma::Col<T> next, trial;
        double gain = 0, trial_gain = 0;
    };
    auto constrained_step = [&](double damping) {
        const arma::vec x = to_double(best);
        const arma::vec sc = to_double(score);
        const arma::mat H = arma::conv_to<arma::mat>::from(ai);
        std::vector<double> floors(blocks.size(), 0.0);
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            const double low = psd_block_min_eig(x, blocks[k]);
            if (low > REML_NEAR_EDGE) floors[k] = REML_KEEP_SHARE * low;
        }
        const PsdStep st = psd_step(x, sc, H, blocks, damping, &floors);
        AiStep out;
        out.gain = out.trial_gain = st.gain;
        out.next = best + arma::conv_to<arma::Col<T>>::from(st.d);
        zero_small(out.next, blocks, tol);
        out.trial = out.next;
        if (st.constrained && damping == 0 && st.newton.is_finite()) {
            const arma::vec z = x + st.newton;
            bool far = true;
            for (std::size_t k = 0; k < blocks.size() && far; ++k)
                far = floors[k] > 0 || !(psd_block_min_eig(z, blocks[k]) < 0);
            double a = 1;
            for (int h = 0; far && h < REML_MAX_HALVINGS; ++h) {
                a *= 0.5;
                const arma::vec za = x + a * st.newton;
                bool inside = true;
                for (std::size_t k = 0; k < blocks.size() && inside; ++k)
                    inside = psd_block_min_eig(za, blocks[k]) >= floors[k];
                if (!inside) continue;
                const arma::vec d = a * st.newton;
                out.trial_gain = arma::dot(sc, d) - 0.5 * arma::dot(d, H * d);
                out.trial = best + arma::conv_to<arma::Col<T>>::from(d);
                zero_small(out.trial, blocks, tol);
                break;
            }
        }
        return out;
    };
    auto refused_note = [&](T logL) {
        LOG_INFO << "The log-likelihood at these estimates (" << fixed_text(static_cast<double>(logL), 4)
                 << ") is below the best so far (" << fixed_text(static_cast<double>(top_logL), 4)
                 << "): they are not kept, and a shorter step from the best estimates follows.";
    };

    // `next` becomes the point to evaluate, with the gain the model promised
    // for it; the iteration record follows.
    auto advance = [&](const std::string& entry, std::size_t k, T logL, const arma::Col<T>& next, double pred) {
        trial = next;
        predicted = pred;
        trial_from = best_logL;
        trial_evaluated = false;
        cb.record(entry, k, logL, trial);
        if (k == L) LOG_INFO << "[Coverged?] No! More iterations are required.";
    };

    std::string last_entry;
    for (std::size_t k = 1; k <= L; ++k) {
        const std::string& entry = schedule[k - 1];
        last_entry = entry;
        T logL = 0;
        if (!try_point(logL)) {
            if (!std::isfinite(static_cast<double>(logL))) logL = -std::numeric_limits<T>::infinity();
            refused_note(logL);
            if (entry == "EM") {
                advance(entry, k, logL, arma::Col<T>(best + T(0.5) * (trial - best)), 0);
            } else {
                lambda = lambda == 0 ? 1.0 : lambda * nu;
                nu *= 2;
                const AiStep st = constrained_step(lambda);
                advance(entry, k, logL, st.next, st.gain);
            }
            continue;
        }
        if (lambda > 0 && predicted > 0 && k > 1) {
            const double rho = static_cast<double>(logL - trial_from) / predicted;
            lambda *= std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * rho - 1.0, 3));
            nu = 2;
            if (lambda < 1e-3) lambda = 0;
        }
        // Convergence: the undamped constrained Newton step from here.
        const AiStep newton = constrained_step(0);
        if (reml_change(best, newton.next) < tol && newton.gain < REML_GAIN) {
            cb.record(entry, k, logL, newton.next);
            res.converged = true;
            res.theta = newton.next;
            LOG_INFO << "[Coverged?] Yes!";
            break;
        }
        if (entry == "EM") {
            arma::Col<T> next = cb.em_step(best, score);
            zero_small(next, blocks, tol);
            advance(entry, k, logL, next, 0);
        } else if (lambda == 0) {
            advance(entry, k, logL, newton.trial, newton.trial_gain);
        } else {
            const AiStep st = constrained_step(lambda);
            advance(entry, k, logL, st.next, st.gain);
        }
    }

    if (!res.converged && have_best) {
        // The last point of the schedule has not been looked at yet.
        if (!trial_evaluated) {
            T logL = 0;
            if (!try_point(logL)) restore();
        }
        if (last_entry == "EM" || (!schedule.empty() && schedule.back() == "EM")) {
            LOG_INFO << "Update missing information for EM reml ...";
            trial = constrained_step(0).trial;
            T logL = 0;
            if (!try_point(logL)) restore();
        }
        res.theta = best;
    } else if (res.converged && (last_entry == "EM" || schedule.back() == "EM")) {
        // Estimates that came from EM steps: their standard errors come from
        // the average information at the point the test was made.
        LOG_INFO << "Update missing information for EM reml ...";
    }
    if (res.theta.is_empty()) res.theta = start;
    res.ai = ai;
    res.ranks = psd_ranks(to_double(res.theta), blocks);
    return res;
}

template <typename T>
arma::Mat<T> reml_ai_inverse(const arma::Mat<T>& ai) {
    arma::Mat<T> C = ai;
    T logdet = 0;
    solver<T>(C, logdet, T(0), true);
    return C;
}

void reml_log_edge(bool converged, const std::string& edge) {
    if (edge.empty()) return;
    LOG_INFO << (converged ? "The maximum lies on the edge of the parameter space: "
                           : "At the edge of the parameter space: ")
             << edge << ".";
}

template <typename T>
void reml_warn_singular(const arma::Mat<T>& ai, const std::string& components) {
    // An AI matrix this close to singular means that some components are
    // not identifiable (only sums of them are).
    const T rcond_floor = T(1e-3) * std::sqrt(std::numeric_limits<T>::epsilon());
    const T rc = ai_rcond<T>(ai);
    LOG_DEBUG << "reml_warn_singular | ai_rcond: " << rc;
    if (!(rc > rcond_floor))
        LOG_WARNING << "the average-information matrix is singular: these data identify only some sums of the "
                    << components
                    << ", so the estimates are one point of a flat likelihood ridge and their standard errors are "
                       "not meaningful.";
}

template <typename T>
std::vector<int> reml_condition_start(arma::Col<T>& theta, const std::vector<PsdBlock>& blocks) {
    std::vector<int> changed;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const PsdBlock& b = blocks[k];
        const arma::uword m = b.pos.n_rows;
        if (m < 2) continue;
        const arma::mat M = psd_block_matrix(to_double(theta), b);
        const arma::vec dg = M.diag();
        if (!(dg.min() > 0) || !M.is_finite()) continue;
        const arma::vec r = 1.0 / arma::sqrt(dg);
        const arma::mat C = M % (r * r.t());
        arma::vec ev;
        if (!arma::eig_sym(ev, C)) continue;
        const double lmin = ev.min();
        if (!(lmin < REML_START_BEND)) continue;
        // (1 - a) C + a I has smallest eigenvalue (1 - a) lmin + a.
        const double a = (REML_START_MIN_EIG - lmin) / (1.0 - lmin);
        for (arma::uword i = 0; i < m; ++i)
            for (arma::uword j = 0; j < m; ++j)
                if (i != j) theta[b.pos(i, j)] = static_cast<T>((1.0 - a) * M(i, j));
        changed.push_back(static_cast<int>(k));
    }
    return changed;
}

#define KV_REML_SEARCH_INSTANTIATE(T)                                                                            \
    template T reml_change<T>(const arma::Col<T>&, const arma::Col<T>&);                                         \
    template RemlResult<T> reml_search<T>(const arma::Col<T>&, const std::vector<std::string>&,                 \
                                          const std::vector<PsdBlock>&, T, const RemlCallbacks<T>&,              \
                                          const RemlEffects<T>&);                                                \
    template arma::Mat<T> reml_ai_inverse<T>(const arma::Mat<T>&);                                               \
    template void reml_warn_singular<T>(const arma::Mat<T>&, const std::string&);                                \
    template std::vector<int> reml_condition_start<T>(arma::Col<T>&, const std::vector<PsdBlock>&);

KV_REML_SEARCH_INSTANTIATE(float)
KV_REML_SEARCH_INSTANTIATE(double)
