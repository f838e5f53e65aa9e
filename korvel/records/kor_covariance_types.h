// Covariance-structure records of KORVEL: one KorCovStructure per covariance
// block that a fit estimates, and the type codes that the TYPE= option of the
// RANDOM and REPEATED statements stores.
//
// The array `cov_structures` of the fit context holds the records in the order
// RANDOM, REPEATED, LOCAL=ADD (one per design column), LOCAL=EXP, LOCAL=QUAD.
// A structure owns the consecutive covariance parameters from `first_param`;
// when `has_variance` is 1 its parameter 0 is its own variance and the
// element is that variance times a correlation.
#pragma once

#include <cstddef>
#include <cstdint>

// Covariance type codes (TYPE= keywords in the grammar's terminal table).
inline constexpr uint32_t kCovVc = 1;        // VC, SIMPLE, or no TYPE=
inline constexpr uint32_t kCovCs = 2;        // CS
inline constexpr uint32_t kCovUn = 3;        // UN[(q)]
inline constexpr uint32_t kCovAr1 = 4;       // AR(1)
inline constexpr uint32_t kCovArh1 = 5;      // ARH(1)
inline constexpr uint32_t kCovToep = 6;      // TOEP[(q)]
inline constexpr uint32_t kCovSp = 7;        // SP(subtype)(coordinates)
inline constexpr uint32_t kCovLocalAdd = 8;  // LOCAL=ADD of REPEATED, one per design column
inline constexpr uint32_t kCovLocalExp = 9;  // LOCAL=EXP of REPEATED
inline constexpr uint32_t kCovPom = 10;      // LOCAL=POM(data set) of REPEATED
inline constexpr uint32_t kCovLocalQuad = 11;  // LOCAL=QUAD of REPEATED
inline constexpr uint32_t kCovArma11 = 13;   // ARMA(1,1)
inline constexpr uint32_t kCovFa = 14;       // FA(q), FA0(q), FA1(q)
inline constexpr uint32_t kCovLin = 15;      // LIN(q)
inline constexpr uint32_t kCovHf = 16;       // HF
inline constexpr uint32_t kCovCsh = 17;      // CSH
inline constexpr uint32_t kCovToeph = 18;    // TOEPH[(q)]
inline constexpr uint32_t kCovArmah11 = 19;  // ARMAH(1,1)
inline constexpr uint32_t kCovAnte1 = 20;    // ANTE(1)
inline constexpr uint32_t kCovUnr = 21;      // UNR[(q)]
inline constexpr uint32_t kCovUnAr = 22;     // UN @ AR(1) (also UNAR)
inline constexpr uint32_t kCovUnCs = 23;     // UN @ CS (also UNCS)
inline constexpr uint32_t kCovUnUn = 24;     // UN @ UN

// Codes the grammar stores for the factor-analytic variants; records keep 14
// with `fa_diag_count` 0 (FA0) or 1 (FA1).
inline constexpr int32_t kCovFa0Grammar = -14;
inline constexpr int32_t kCovFa1Grammar = -13;

// Spatial subtypes (the SP argument).
inline constexpr int32_t kSpPow = 1;
inline constexpr int32_t kSpSph = 2;
inline constexpr int32_t kSpExp = 3;
inline constexpr int32_t kSpGau = 4;
inline constexpr int32_t kSpLin = 5;
inline constexpr int32_t kSpLinl = 6;
inline constexpr int32_t kSpLinp = 7;
inline constexpr int32_t kSpPowa = 8;
inline constexpr int32_t kSpExpa = 9;
inline constexpr int32_t kSpMatern = 10;
inline constexpr int32_t kSpMathsw = 11;
inline constexpr int32_t kSpLear = 12;
inline constexpr int32_t kSpExpga = 13;
inline constexpr int32_t kSpGauga = 14;
inline constexpr int32_t kSpSphga = 15;

// `subtype` (band count) meaning "no band limit"; also the FA diagonal count
// until the subject set-up replaces it by the order.
inline constexpr int32_t kCovNoBandLimit = 2147483647;
// What the grammar stores for an omitted (q).
inline constexpr double kCovArgumentOmitted = -999.0;

// True for the direct products of an UN factor with a second structure.
inline constexpr bool kor_is_direct_product(uint32_t type_code) {
    return type_code == kCovUnAr || type_code == kCovUnCs || type_code == kCovUnUn;
}

// One covariance block (128 bytes). A field that a record kind leaves unset
// is never read for that kind.
struct KorCovStructure {
    int32_t group_entry;          // GROUP= list entry of the statement kind; -1 none
    int32_t group_effect;         // effect number of the GROUP= effect; -1 none
    int32_t group_level;          // 0-based GROUP= level of this record; 0 none
    int32_t statement_index;      // ordinal of the statement of its kind; 1 for LOCAL=
    int32_t subject_count;        // G blocks of a RANDOM SUBJECT= structure; else 1
    int32_t effect_count;         // effects covered (covariates for LOCAL=EXP/QUAD)
    int32_t coord_count;          // SP coordinate variables; 0 for other types
    int32_t order;                // order n of the block
    int32_t product_order_a;      // first factor order of a direct product
    int32_t product_order_b;      // second factor order of a direct product
    int32_t columns_per_subject;  // G side: order x subject_count
    int32_t param_count;          // covariance parameters of the structure
    int32_t ldata_index;          // statement ordinal again (LDATA= matrices)
    int32_t subtype;              // TYPE= argument (band, factors, LIN count, SP subtype)
    int32_t first_param;          // first parameter in the covariance-parameter vector
    int32_t subject_entry;        // SUBJECT= list entry of the statement kind; -1 none
    uint32_t type_code;           // kCov* above
    int32_t fa_diag_count;        // FA diagonal count (see kCovNoBandLimit)
    int32_t* effects;             // effect numbers in the statement kind's effect list
    int32_t* obs_flags;           // R side: per loaded row, non-zero when it takes part
    int32_t* obs_position;        // R side: per loaded row, its position in the block
    double* coords;               // SP coordinates or LOCAL= covariates
    uint8_t has_continuous;       // a covered effect is continuous, or residual
    uint8_t is_residual;          // covers the "Residual" pseudo-effect
    uint8_t r_side;               // 1 REPEATED and LOCAL= records, 0 RANDOM
    uint8_t has_variance;         // parameter 0 is the structure's own variance
    uint8_t reserved_flags[4];
    double* lear_range;           // SP(LEAR): smallest and largest distance
    void* reserved;               // kept zero
};
static_assert(sizeof(KorCovStructure) == 128);
static_assert(offsetof(KorCovStructure, type_code) == 64);
static_assert(offsetof(KorCovStructure, effects) == 72);
static_assert(offsetof(KorCovStructure, obs_flags) == 80);
static_assert(offsetof(KorCovStructure, obs_position) == 88);
static_assert(offsetof(KorCovStructure, coords) == 96);
static_assert(offsetof(KorCovStructure, has_continuous) == 104);
static_assert(offsetof(KorCovStructure, has_variance) == 107);
static_assert(offsetof(KorCovStructure, lear_range) == 112);

// KORVEL model kinds (`model_kind` of the fit context).
inline constexpr int32_t kModelKindRepeatedOnly = 0;  // REPEATED and no RANDOM
inline constexpr int32_t kModelKindRandomOnly = 1;    // no REPEATED: R = sigma^2 I
inline constexpr int32_t kModelKindBoth = 2;          // RANDOM and REPEATED

// Fit paths (`fit_path`).
inline constexpr int32_t kFitPathSubject = 0;
inline constexpr int32_t kFitPathMme = 1;
inline constexpr int32_t kFitPathSweep = 2;

// Estimation methods (`estimation_method`) and DDFM codes (`ddfm`).
inline constexpr int32_t kMethodReml = 0;
inline constexpr int32_t kMethodMl = 1;
inline constexpr int32_t kMethodType1 = 3;
inline constexpr int32_t kMethodType2 = 4;
inline constexpr int32_t kMethodType3 = 5;
inline constexpr int32_t kDdfmUndecided = -1;
inline constexpr int32_t kDdfmContain = 0;
inline constexpr int32_t kDdfmBetWithin = 1;
inline constexpr int32_t kDdfmSatterthwaite = 2;
inline constexpr int32_t kDdfmResidual = 3;
inline constexpr int32_t kDdfmKenwardRoger = 4;
inline constexpr int32_t kDdfmKenwardRoger2 = 5;

// G buffer forms (`g_form`).
inline constexpr int32_t kGFormG = 0;
inline constexpr int32_t kGFormCholesky = 1;
inline constexpr int32_t kGFormInverse = 2;
