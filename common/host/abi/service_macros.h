// Preprocessor helpers that turn a row of host_services.def into declarations.
// A row's parameter list holds types only; these macros give the parameters the
// names a1, a2, ... so that a stub can forward them.
#pragma once

#define OVR_PP_CAT(a, b) OVR_PP_CAT_(a, b)
#define OVR_PP_CAT_(a, b) a##b

// Number of types in a parameter list (0 to 16); "()" counts 0.
#define OVR_PP_COUNT(...)                                                                        \
    OVR_PP_COUNT_(__VA_ARGS__ __VA_OPT__(, ) 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, \
                  1, 0)
#define OVR_PP_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, n, \
                      ...)                                                                      \
    n

// OVR_PARAMS(T1, T2) -> T1 a1, T2 a2
#define OVR_PARAMS(...) OVR_PP_CAT(OVR_PARAMS_, OVR_PP_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define OVR_PARAMS_0()
#define OVR_PARAMS_1(T1) T1 a1
#define OVR_PARAMS_2(T1, T2) OVR_PARAMS_1(T1), T2 a2
#define OVR_PARAMS_3(T1, T2, T3) OVR_PARAMS_2(T1, T2), T3 a3
#define OVR_PARAMS_4(T1, T2, T3, T4) OVR_PARAMS_3(T1, T2, T3), T4 a4
#define OVR_PARAMS_5(T1, T2, T3, T4, T5) OVR_PARAMS_4(T1, T2, T3, T4), T5 a5
#define OVR_PARAMS_6(T1, T2, T3, T4, T5, T6) OVR_PARAMS_5(T1, T2, T3, T4, T5), T6 a6
#define OVR_PARAMS_7(T1, T2, T3, T4, T5, T6, T7) OVR_PARAMS_6(T1, T2, T3, T4, T5, T6), T7 a7
#define OVR_PARAMS_8(T1, T2, T3, T4, T5, T6, T7, T8) OVR_PARAMS_7(T1, T2, T3, T4, T5, T6, T7), T8 a8
#define OVR_PARAMS_9(T1, T2, T3, T4, T5, T6, T7, T8, T9) \
    OVR_PARAMS_8(T1, T2, T3, T4, T5, T6, T7, T8), T9 a9
#define OVR_PARAMS_10(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10) \
    OVR_PARAMS_9(T1, T2, T3, T4, T5, T6, T7, T8, T9), T10 a10
#define OVR_PARAMS_11(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11) \
    OVR_PARAMS_10(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10), T11 a11
#define OVR_PARAMS_12(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11, T12) \
    OVR_PARAMS_11(T1, T2, T3, T4, T5, T6, T7, T8, T9, T10, T11), T12 a12

// OVR_ARGS(T1, T2) -> a1, a2
#define OVR_ARGS(...) OVR_PP_CAT(OVR_ARGS_, OVR_PP_COUNT(__VA_ARGS__))
#define OVR_ARGS_0
#define OVR_ARGS_1 a1
#define OVR_ARGS_2 OVR_ARGS_1, a2
#define OVR_ARGS_3 OVR_ARGS_2, a3
#define OVR_ARGS_4 OVR_ARGS_3, a4
#define OVR_ARGS_5 OVR_ARGS_4, a5
#define OVR_ARGS_6 OVR_ARGS_5, a6
#define OVR_ARGS_7 OVR_ARGS_6, a7
#define OVR_ARGS_8 OVR_ARGS_7, a8
#define OVR_ARGS_9 OVR_ARGS_8, a9
#define OVR_ARGS_10 OVR_ARGS_9, a10
#define OVR_ARGS_11 OVR_ARGS_10, a11
#define OVR_ARGS_12 OVR_ARGS_11, a12

// OVR_LAST(T1, T2) -> a2: the last named parameter (for va_start).
#define OVR_LAST(...) OVR_PP_CAT(a, OVR_PP_COUNT(__VA_ARGS__))

// OVR_WITH_VA_LIST(T1, T2) -> T1, T2, va_list ; OVR_WITH_ELLIPSIS(T1, T2) -> T1, T2, ...
#define OVR_WITH_VA_LIST(...) __VA_ARGS__ __VA_OPT__(, ) va_list
#define OVR_WITH_ELLIPSIS(...) __VA_ARGS__ __VA_OPT__(, )...
