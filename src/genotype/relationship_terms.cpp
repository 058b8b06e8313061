// The relationship terms built from a pedigree and/or genotypes: pedigree
// matrices (PA, PD), genomic matrices (GA, GD) or single-step matrices (HA,
// HD), their inverses, their registration as model terms and, with
// "--make-xrm", their files.
#include <cmath>

#include "app/kavrin.h"
#include "app/utils.h"
#include "genotype/genomic.h"
#include "genotype/pedigree.h"
#include "genotype/single_step.h"
#include "logger.h"
#include "numeric/solver.h"
#include "xrm/xrm_files.h"

namespace {

// Inverts the symmetric matrix M in place (ridge added) and ends the run
// with the not-invertible error when M is singular within rounding or the
// inverse can not be trusted in single precision, so that no meaningless
// inverse is ever used or written.
void invert_checked(arma::Mat<float>& M, float ridge) {
    // Singularity is checked on M as given, before solver overwrites it, and the ridge is passed
    // along.
    if (singular_along_ones(M, ridge)) log_error(not_invertible_message);
    // The 1-norm is taken here because after solver M holds the inverse; adding |ridge| matches
    // the ridged matrix that solver inverts.
    const double norm = norm1(M) + std::fabs(static_cast<double>(ridge));
    float logdet = 0.0f;
    // The inverse replaces M in place; the log-determinant output is not used.
    solver(M, logdet, ridge, false);
    // The check compares the inverse against the norm of the original matrix.
    if (inverse_is_meaningless(M, norm)) log_error(not_invertible_message);
}

}  // namespace

// The work runs in stages: pedigree, then genotypes, then single-step H and H-inverse when both
// are present. The has_* flags record which matrices stay alive between stages, and each stage
// frees what later stages do not need.
template <typename T>
void kavrin<T>::makeXRM() {
    // 0. Default kind.
    if (!param.add && !param.dom && !param.add_inv && !param.dom_inv) param.add = true;

    // When both sources are present, pedigree and genomic matrices are neither written nor
    // registered in steps 1 and 2; they are kept for steps 3 and 4.
    const bool has_ped = !ped.ids.empty();
    const bool has_geno = !backend.empty();
    const bool model = !model_ids.empty();
    const std::string& out = param.out;
    // Matrix rows are named by the individual ids of the genotypes, so a
    // repeated id would name two rows alike.
    if (has_geno) check_xrm_ids(geno_ids, param.bfile + ".fam");

    // A DenXRM record and a 'd' type marker are appended together, so den_xrms and xrm_types stay
    // parallel.
    auto register_term = [&](arma::Mat<float>& M, std::vector<std::string>& ids, const std::string& name) {
        DenXRM rec;
        rec.name = name;
        den_xrms.push_back(std::move(rec));
        xrm_types.push_back('d');
        resize_XRM(M, ids);
    };
    // The file name is out, a dot and the matrix name; for example, out "run" with "PA" gives
    // "run.PA".
    auto write_matrix = [&](const auto& M, const std::vector<std::string>& ids, const std::string& name) {
        // The GDinv message has no blank after its dots.
        LOG_INFO << "Writing " << name << " matrix into file ..." << (name == "GDinv" ? "" : " ");
        write_XRM(M, ids, out + "." + name);
    };

    // ---- 1. pedigree ------------------------------------------------------
    // (Pedigree and single-step branches: see also steps 3 and 4.)
    std::vector<std::string> kept;
    arma::uvec positions;
    // reduce is true only when kept_pedigree dropped someone, so full pedigrees skip every
    // reduce_to.
    bool reduce = false;
    arma::Mat<float> PA, PD;
    arma::SpMat<float> PAinv, PDinv;
    bool has_PA = false, has_PD = false, has_PAinv = false, has_PDinv = false;
    // The full pedigree matrix is built first, because the tabular recursion reads every
    // ancestor's column; only then is it cut to the kept rows.
    auto form_PA = [&]() {
        makePA(ped.sire_idx, ped.dam_idx, PA);
        if (reduce) reduce_to(PA, positions);
        has_PA = true;
    };

    if (has_ped) {
        if (has_geno && !hasCom(ped.ids, geno_ids)) log_error("no shared individuals between pedigree and genotype.");
        KeptPedigree kp = kept_pedigree(ped.ids, keep_ids, remove_ids);
        kept = std::move(kp.ids);
        positions = kp.positions;
        reduce = !kp.dropped.empty();

        if (param.add) {
            form_PA();
            if (param.do_inbreeding) write_inb_coeff(PA, kept, out);
            if (!has_geno) {
                if (param.do_make_xrm) write_matrix(PA, kept, "PA");
                if (model) register_term(PA, kept, "PA");
                // PA is kept past this point only when its inverse must come from the dense
                // reduced matrix; otherwise it is freed right away.
                if (!(param.add_inv && reduce)) {
                    PA.reset();
                    has_PA = false;
                }
            }
        }
        if (param.add_inv) {
            // The inverse of a sub-block of A is in general not the sub-block of A's inverse. So
            // only a full pedigree gets the sparse inverse straight from the parent lists, and a
            // subset inverts the reduced dense PA.
            if (!reduce) {
                makePAinv(ped.sire_idx, ped.dam_idx, PAinv);
            } else {
                if (!has_PA) form_PA();
                // Inverting a copy leaves PA intact for the single-step stages.
                arma::Mat<float> inv = PA;
                invert_checked(inv, param.ridge_value);
                PAinv = dense_to_sparse(inv);
            }
            has_PAinv = true;
            if (!has_geno) {
                if (param.do_make_xrm) write_matrix(PAinv, kept, "PAinv");
                PAinv.reset();
                has_PAinv = false;
                PA.reset();
                has_PA = false;
            }
        }
        if (param.dom || param.dom_inv) {
            makePD(ped.sire_idx, ped.dam_idx, PD);
            if (reduce) reduce_to(PD, positions);
            has_PD = true;
            if (!has_geno) {
                if (param.do_make_xrm && param.dom) write_matrix(PD, kept, "PD");
                if (model) register_term(PD, kept, "PD");
            }
            if (param.dom_inv) {
                LOG_INFO << "Calculate inverse of PD matrix ...";
                // Without genotypes PD is not needed afterwards and is inverted in place;
                // otherwise a copy is inverted so PD survives for H.
                if (!has_geno) {
                    invert_checked(PD, param.ridge_value);
                    PDinv = dense_to_sparse(PD);
                } else {
                    arma::Mat<float> inv = PD;
                    invert_checked(inv, param.ridge_value);
                    PDinv = dense_to_sparse(inv);
                }
                has_PDinv = true;
                if (!has_geno) {
                    if (param.do_make_xrm) write_matrix(PDinv, kept, "PDinv");
                    PDinv.reset();
                    has_PDinv = false;
                }
            }
            if (!has_geno) {
                PD.reset();
                has_PD = false;
            }
        }
    }

    // ---- 2. genotypes -----------------------------------------------------
    if (has_geno) {
        // The check runs before the cast to unsigned, where a negative step would wrap to a huge
        // value.
        if (param.step < 1) log_error("'--step' should be at least 1.");
        const std::uint64_t step = static_cast<std::uint64_t>(param.step);
        // Allele frequencies are computed only if not already set.
        if (snp_map.freq_a1.is_empty()) cal_freq();
        // When SNP effects or GEBV are requested, genomic matrices without a pedigree are not
        // freed.
        const bool keep_grm = param.do_snp_effect || !param.gebv.empty();

        if (param.add || param.add_inv) {
            makeGRM(backend, step, fam.mask, snp_map.mask, snp_map.freq_a1, snp_map.add_weight, ADD, add_grm);
            if (!has_ped) {
                if (param.do_make_xrm && param.add) write_matrix(add_grm, geno_ids, "GA");
                if (model) register_term(add_grm, geno_ids, "GA");
                if (param.add_inv) {
                    LOG_INFO << "Calculate inverse of GA matrix ...";
                    // The inverse overwrites add_grm, which is why GA is written and registered
                    // before this line.
                    invert_checked(add_grm, param.ridge_value);
                    if (param.do_make_xrm) write_matrix(add_grm, geno_ids, "GAinv");
                    add_grm.reset();
                } else if (!keep_grm) {
                    add_grm.reset();
                }
            }
        }
        if (param.dom || param.dom_inv) {
            makeGRM(backend, step, fam.mask, snp_map.mask, snp_map.freq_a1, snp_map.dom_weight, DOM, dom_grm);
            if (!has_ped) {
                if (param.do_make_xrm && param.dom) write_matrix(dom_grm, geno_ids, "GD");
                if (model) register_term(dom_grm, geno_ids, "GD");
                if (param.dom_inv) {
                    LOG_INFO << "Calculate inverse of GD matrix ...";
                    invert_checked(dom_grm, param.ridge_value);
                    if (param.do_make_xrm) write_matrix(dom_grm, geno_ids, "GDinv");
                    dom_grm.reset();
                } else if (!keep_grm) {
                    dom_grm.reset();
                }
            }
        }
    }

    // Only runs with both a pedigree and genotypes go on to the single-step matrices.
    if (!(has_ped && has_geno)) return;

    // ---- 3. single step, H ------------------------------------------------
    if (has_PA && param.add && !add_grm.is_empty()) {
        // When PAinv exists, H is formed on a copy so that PA remains for makeHinv in step 4.
        // Otherwise PA itself is passed in and freed afterwards.
        arma::Mat<float> A_copy, G_copy;
        if (has_PAinv) A_copy = PA;
        // The genomic matrix is copied when it is still needed later, for H-inverse or for SNP
        // effects.
        const bool copy_g = has_PAinv || param.do_snp_effect;
        if (copy_g) G_copy = add_grm;
        arma::Mat<float>& H = has_PAinv ? A_copy : PA;
        makeH(kept, geno_ids, H, copy_g ? G_copy : add_grm, param.alpha, param.ridge_value, "A");
        if (param.do_make_xrm) write_matrix(H, kept, "HA");
        if (model) register_term(H, kept, "HA");
        if (!has_PAinv) {
            PA.reset();
            has_PA = false;
        }
    }
    // This is the dominance counterpart of the HA step, with PD, PDinv and dom_grm.
    if (has_PD && param.dom && !dom_grm.is_empty()) {
        arma::Mat<float> D_copy, G_copy;
        if (has_PDinv) D_copy = PD;
        const bool copy_g = has_PDinv || param.do_snp_effect;
        if (copy_g) G_copy = dom_grm;
        arma::Mat<float>& H = has_PDinv ? D_copy : PD;
        makeH(kept, geno_ids, H, copy_g ? G_copy : dom_grm, param.alpha, param.ridge_value, "D");
        if (param.do_make_xrm) write_matrix(H, kept, "HD");
        if (model) register_term(H, kept, "HD");
        if (!has_PDinv) {
            PD.reset();
            has_PD = false;
        }
    }

    // ---- 4. single step, H-inverse ----------------------------------------
    if (has_PAinv && !add_grm.is_empty()) {
        // PA is still alive here only if it was formed in step 1, either because param.add was set
        // or because a reduced pedigree needed the dense inverse.
        if (has_PA) {
            makeHinv(kept, geno_ids, PA, PAinv, add_grm, param.alpha, param.ridge_value, "A");
            PA.reset();
            has_PA = false;
        } else {
            // Only the genotyped block of A is needed: computed from the
            // pedigree without forming the dense matrix.
            auto block_of = [&](const arma::uvec& pos) {
                // pos indexes the kept list; positions.elem maps it to pedigree positions, which
                // pedigree_A_block expects.
                const arma::uvec in_pedigree = positions.elem(pos);
                return pedigree_A_block(ped.sire_idx, ped.dam_idx, in_pedigree);
            };
            makeHinv(kept, geno_ids, block_of, PAinv, add_grm, param.alpha, param.ridge_value, "A");
        }
        if (param.do_make_xrm) write_matrix(PAinv, kept, "HAinv");
    }
    if (has_PDinv && !dom_grm.is_empty()) {
        if (!has_PD) {
            makePD(ped.sire_idx, ped.dam_idx, PD);
            if (reduce) reduce_to(PD, positions);
        }
        makeHinv(kept, geno_ids, PD, PDinv, dom_grm, param.alpha, param.ridge_value, "D");
        if (param.do_make_xrm) write_matrix(PDinv, kept, "HDinv");
    }
}

// Explicit instantiations for float and double let the template body stay in this source file.
template void kavrin<float>::makeXRM();
template void kavrin<double>::makeXRM();
