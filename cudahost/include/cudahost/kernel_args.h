// The device pointers a kernel launch hands over, found in its arguments: a
// pointer parameter, and every pointer inside a struct or array parameter,
// however deeply nested. Included by cudahost/launch.h.
//
// A struct is taken apart by its type, never by guessing from its bytes, so
// an integer or a double can never pass for a pointer: the number of its
// fields is the largest n for which T{{x1}, ..., {xn}} compiles with xi
// convertible to anything (each field in braces of its own, so that an array
// field counts once), and a structured binding of that many names visits
// them. Kernel parameters must therefore be scalars, pointers, arrays of
// them, or aggregates of those (plain structs with public fields, no base
// class and no bit-fields); anything else is refused at compile time.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

namespace cudahost::detail::kernel_args {

constexpr std::size_t kMaxFields = 96;

// Converts to any field type; only named in unevaluated contexts.
struct AnyField {
    template <class U>
    operator U() const noexcept;
};

template <class T, std::size_t... I>
auto braced_init(std::index_sequence<I...>, int) -> decltype(T{{(void(I), AnyField{})}...}, std::true_type{});
template <class T, std::size_t... I>
std::false_type braced_init(std::index_sequence<I...>, long);

template <class T, std::size_t N>
constexpr bool initializable = decltype(braced_init<T>(std::make_index_sequence<N>{}, 0))::value;

// The largest n in [low, high] for which T{{x1}, ..., {xn}} compiles, by
// bisection (it compiles for every n up to the number of fields).
template <class T, std::size_t Low, std::size_t High>
constexpr std::size_t largest_initializable() {
    if constexpr (Low == High) {
        return Low;
    } else if constexpr (initializable<T, (Low + High + 1) / 2>) {
        return largest_initializable<T, (Low + High + 1) / 2, High>();
    } else {
        return largest_initializable<T, Low, (Low + High + 1) / 2 - 1>();
    }
}

// Every field takes a byte at least (no bit-fields); one more than
// kMaxFields shows a struct with too many.
template <class T>
constexpr std::size_t field_count() {
    constexpr std::size_t bound = sizeof(T) < kMaxFields + 1 ? sizeof(T) : kMaxFields + 1;
    return largest_initializable<T, 0, bound>();
}

#define CUDAHOST_FIELDS_1 f0
#define CUDAHOST_FIELDS_2 CUDAHOST_FIELDS_1, f1
#define CUDAHOST_FIELDS_3 CUDAHOST_FIELDS_2, f2
#define CUDAHOST_FIELDS_4 CUDAHOST_FIELDS_3, f3
#define CUDAHOST_FIELDS_5 CUDAHOST_FIELDS_4, f4
#define CUDAHOST_FIELDS_6 CUDAHOST_FIELDS_5, f5
#define CUDAHOST_FIELDS_7 CUDAHOST_FIELDS_6, f6
#define CUDAHOST_FIELDS_8 CUDAHOST_FIELDS_7, f7
#define CUDAHOST_FIELDS_9 CUDAHOST_FIELDS_8, f8
#define CUDAHOST_FIELDS_10 CUDAHOST_FIELDS_9, f9
#define CUDAHOST_FIELDS_11 CUDAHOST_FIELDS_10, f10
#define CUDAHOST_FIELDS_12 CUDAHOST_FIELDS_11, f11
#define CUDAHOST_FIELDS_13 CUDAHOST_FIELDS_12, f12
#define CUDAHOST_FIELDS_14 CUDAHOST_FIELDS_13, f13
#define CUDAHOST_FIELDS_15 CUDAHOST_FIELDS_14, f14
#define CUDAHOST_FIELDS_16 CUDAHOST_FIELDS_15, f15
#define CUDAHOST_FIELDS_17 CUDAHOST_FIELDS_16, f16
#define CUDAHOST_FIELDS_18 CUDAHOST_FIELDS_17, f17
#define CUDAHOST_FIELDS_19 CUDAHOST_FIELDS_18, f18
#define CUDAHOST_FIELDS_20 CUDAHOST_FIELDS_19, f19
#define CUDAHOST_FIELDS_21 CUDAHOST_FIELDS_20, f20
#define CUDAHOST_FIELDS_22 CUDAHOST_FIELDS_21, f21
#define CUDAHOST_FIELDS_23 CUDAHOST_FIELDS_22, f22
#define CUDAHOST_FIELDS_24 CUDAHOST_FIELDS_23, f23
#define CUDAHOST_FIELDS_25 CUDAHOST_FIELDS_24, f24
#define CUDAHOST_FIELDS_26 CUDAHOST_FIELDS_25, f25
#define CUDAHOST_FIELDS_27 CUDAHOST_FIELDS_26, f26
#define CUDAHOST_FIELDS_28 CUDAHOST_FIELDS_27, f27
#define CUDAHOST_FIELDS_29 CUDAHOST_FIELDS_28, f28
#define CUDAHOST_FIELDS_30 CUDAHOST_FIELDS_29, f29
#define CUDAHOST_FIELDS_31 CUDAHOST_FIELDS_30, f30
#define CUDAHOST_FIELDS_32 CUDAHOST_FIELDS_31, f31
#define CUDAHOST_FIELDS_33 CUDAHOST_FIELDS_32, f32
#define CUDAHOST_FIELDS_34 CUDAHOST_FIELDS_33, f33
#define CUDAHOST_FIELDS_35 CUDAHOST_FIELDS_34, f34
#define CUDAHOST_FIELDS_36 CUDAHOST_FIELDS_35, f35
#define CUDAHOST_FIELDS_37 CUDAHOST_FIELDS_36, f36
#define CUDAHOST_FIELDS_38 CUDAHOST_FIELDS_37, f37
#define CUDAHOST_FIELDS_39 CUDAHOST_FIELDS_38, f38
#define CUDAHOST_FIELDS_40 CUDAHOST_FIELDS_39, f39
#define CUDAHOST_FIELDS_41 CUDAHOST_FIELDS_40, f40
#define CUDAHOST_FIELDS_42 CUDAHOST_FIELDS_41, f41
#define CUDAHOST_FIELDS_43 CUDAHOST_FIELDS_42, f42
#define CUDAHOST_FIELDS_44 CUDAHOST_FIELDS_43, f43
#define CUDAHOST_FIELDS_45 CUDAHOST_FIELDS_44, f44
#define CUDAHOST_FIELDS_46 CUDAHOST_FIELDS_45, f45
#define CUDAHOST_FIELDS_47 CUDAHOST_FIELDS_46, f46
#define CUDAHOST_FIELDS_48 CUDAHOST_FIELDS_47, f47
#define CUDAHOST_FIELDS_49 CUDAHOST_FIELDS_48, f48
#define CUDAHOST_FIELDS_50 CUDAHOST_FIELDS_49, f49
#define CUDAHOST_FIELDS_51 CUDAHOST_FIELDS_50, f50
#define CUDAHOST_FIELDS_52 CUDAHOST_FIELDS_51, f51
#define CUDAHOST_FIELDS_53 CUDAHOST_FIELDS_52, f52
#define CUDAHOST_FIELDS_54 CUDAHOST_FIELDS_53, f53
#define CUDAHOST_FIELDS_55 CUDAHOST_FIELDS_54, f54
#define CUDAHOST_FIELDS_56 CUDAHOST_FIELDS_55, f55
#define CUDAHOST_FIELDS_57 CUDAHOST_FIELDS_56, f56
#define CUDAHOST_FIELDS_58 CUDAHOST_FIELDS_57, f57
#define CUDAHOST_FIELDS_59 CUDAHOST_FIELDS_58, f58
#define CUDAHOST_FIELDS_60 CUDAHOST_FIELDS_59, f59
#define CUDAHOST_FIELDS_61 CUDAHOST_FIELDS_60, f60
#define CUDAHOST_FIELDS_62 CUDAHOST_FIELDS_61, f61
#define CUDAHOST_FIELDS_63 CUDAHOST_FIELDS_62, f62
#define CUDAHOST_FIELDS_64 CUDAHOST_FIELDS_63, f63
#define CUDAHOST_FIELDS_65 CUDAHOST_FIELDS_64, f64
#define CUDAHOST_FIELDS_66 CUDAHOST_FIELDS_65, f65
#define CUDAHOST_FIELDS_67 CUDAHOST_FIELDS_66, f66
#define CUDAHOST_FIELDS_68 CUDAHOST_FIELDS_67, f67
#define CUDAHOST_FIELDS_69 CUDAHOST_FIELDS_68, f68
#define CUDAHOST_FIELDS_70 CUDAHOST_FIELDS_69, f69
#define CUDAHOST_FIELDS_71 CUDAHOST_FIELDS_70, f70
#define CUDAHOST_FIELDS_72 CUDAHOST_FIELDS_71, f71
#define CUDAHOST_FIELDS_73 CUDAHOST_FIELDS_72, f72
#define CUDAHOST_FIELDS_74 CUDAHOST_FIELDS_73, f73
#define CUDAHOST_FIELDS_75 CUDAHOST_FIELDS_74, f74
#define CUDAHOST_FIELDS_76 CUDAHOST_FIELDS_75, f75
#define CUDAHOST_FIELDS_77 CUDAHOST_FIELDS_76, f76
#define CUDAHOST_FIELDS_78 CUDAHOST_FIELDS_77, f77
#define CUDAHOST_FIELDS_79 CUDAHOST_FIELDS_78, f78
#define CUDAHOST_FIELDS_80 CUDAHOST_FIELDS_79, f79
#define CUDAHOST_FIELDS_81 CUDAHOST_FIELDS_80, f80
#define CUDAHOST_FIELDS_82 CUDAHOST_FIELDS_81, f81
#define CUDAHOST_FIELDS_83 CUDAHOST_FIELDS_82, f82
#define CUDAHOST_FIELDS_84 CUDAHOST_FIELDS_83, f83
#define CUDAHOST_FIELDS_85 CUDAHOST_FIELDS_84, f84
#define CUDAHOST_FIELDS_86 CUDAHOST_FIELDS_85, f85
#define CUDAHOST_FIELDS_87 CUDAHOST_FIELDS_86, f86
#define CUDAHOST_FIELDS_88 CUDAHOST_FIELDS_87, f87
#define CUDAHOST_FIELDS_89 CUDAHOST_FIELDS_88, f88
#define CUDAHOST_FIELDS_90 CUDAHOST_FIELDS_89, f89
#define CUDAHOST_FIELDS_91 CUDAHOST_FIELDS_90, f90
#define CUDAHOST_FIELDS_92 CUDAHOST_FIELDS_91, f91
#define CUDAHOST_FIELDS_93 CUDAHOST_FIELDS_92, f92
#define CUDAHOST_FIELDS_94 CUDAHOST_FIELDS_93, f93
#define CUDAHOST_FIELDS_95 CUDAHOST_FIELDS_94, f94
#define CUDAHOST_FIELDS_96 CUDAHOST_FIELDS_95, f95
#define CUDAHOST_BIND(n)                               \
    else if constexpr (N == n) {                       \
        const auto& [CUDAHOST_FIELDS_##n] = value;     \
        (void)value;                                   \
        visit_each(visit, CUDAHOST_FIELDS_##n);        \
    }

template <class Visit, class... Fields>
void visit_each(Visit& visit, const Fields&... fields) {
    (visit(fields), ...);
}

// Calls visit(field) for each field of the aggregate `value`, in order.
template <class T, class Visit>
void for_each_field(const T& value, Visit& visit) {
    constexpr std::size_t N = field_count<T>();
    static_assert(N <= kMaxFields, "kernel argument struct has too many fields for the stand-in's pointer check");
    if constexpr (N == 0) {
        (void)value;
    }
    CUDAHOST_BIND(1) CUDAHOST_BIND(2) CUDAHOST_BIND(3) CUDAHOST_BIND(4) CUDAHOST_BIND(5) CUDAHOST_BIND(6)
    CUDAHOST_BIND(7) CUDAHOST_BIND(8) CUDAHOST_BIND(9) CUDAHOST_BIND(10) CUDAHOST_BIND(11) CUDAHOST_BIND(12)
    CUDAHOST_BIND(13) CUDAHOST_BIND(14) CUDAHOST_BIND(15) CUDAHOST_BIND(16) CUDAHOST_BIND(17) CUDAHOST_BIND(18)
    CUDAHOST_BIND(19) CUDAHOST_BIND(20) CUDAHOST_BIND(21) CUDAHOST_BIND(22) CUDAHOST_BIND(23) CUDAHOST_BIND(24)
    CUDAHOST_BIND(25) CUDAHOST_BIND(26) CUDAHOST_BIND(27) CUDAHOST_BIND(28) CUDAHOST_BIND(29) CUDAHOST_BIND(30)
    CUDAHOST_BIND(31) CUDAHOST_BIND(32) CUDAHOST_BIND(33) CUDAHOST_BIND(34) CUDAHOST_BIND(35) CUDAHOST_BIND(36)
    CUDAHOST_BIND(37) CUDAHOST_BIND(38) CUDAHOST_BIND(39) CUDAHOST_BIND(40) CUDAHOST_BIND(41) CUDAHOST_BIND(42)
    CUDAHOST_BIND(43) CUDAHOST_BIND(44) CUDAHOST_BIND(45) CUDAHOST_BIND(46) CUDAHOST_BIND(47) CUDAHOST_BIND(48)
    CUDAHOST_BIND(49) CUDAHOST_BIND(50) CUDAHOST_BIND(51) CUDAHOST_BIND(52) CUDAHOST_BIND(53) CUDAHOST_BIND(54)
    CUDAHOST_BIND(55) CUDAHOST_BIND(56) CUDAHOST_BIND(57) CUDAHOST_BIND(58) CUDAHOST_BIND(59) CUDAHOST_BIND(60)
    CUDAHOST_BIND(61) CUDAHOST_BIND(62) CUDAHOST_BIND(63) CUDAHOST_BIND(64) CUDAHOST_BIND(65) CUDAHOST_BIND(66)
    CUDAHOST_BIND(67) CUDAHOST_BIND(68) CUDAHOST_BIND(69) CUDAHOST_BIND(70) CUDAHOST_BIND(71) CUDAHOST_BIND(72)
    CUDAHOST_BIND(73) CUDAHOST_BIND(74) CUDAHOST_BIND(75) CUDAHOST_BIND(76) CUDAHOST_BIND(77) CUDAHOST_BIND(78)
    CUDAHOST_BIND(79) CUDAHOST_BIND(80) CUDAHOST_BIND(81) CUDAHOST_BIND(82) CUDAHOST_BIND(83) CUDAHOST_BIND(84)
    CUDAHOST_BIND(85) CUDAHOST_BIND(86) CUDAHOST_BIND(87) CUDAHOST_BIND(88) CUDAHOST_BIND(89) CUDAHOST_BIND(90)
    CUDAHOST_BIND(91) CUDAHOST_BIND(92) CUDAHOST_BIND(93) CUDAHOST_BIND(94) CUDAHOST_BIND(95) CUDAHOST_BIND(96)
}

#undef CUDAHOST_BIND

template <class T>
struct Unsupported : std::false_type {};

// Appends every non-null data pointer held by `value` to `out`.
struct PointerCollector {
    std::vector<const void*>& out;

    template <class T>
    void operator()(const T& value) {
        if constexpr (std::is_pointer_v<T>) {
            if constexpr (!std::is_function_v<std::remove_pointer_t<T>>) {
                if (value != nullptr) out.push_back(const_cast<const void*>(static_cast<const volatile void*>(value)));
            }
        } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_null_pointer_v<T>) {
        } else if constexpr (std::is_array_v<T>) {
            for (const auto& element : value) (*this)(element);
        } else if constexpr (std::is_aggregate_v<T> && !std::is_union_v<T>) {
            for_each_field(value, *this);
        } else if constexpr (std::is_same_v<T, dim3>) {
        } else {
            static_assert(Unsupported<T>::value,
                          "kernel arguments must be scalars, pointers, arrays or plain structs of them");
        }
    }
};

}  // namespace cudahost::detail::kernel_args
