#pragma once
// Hot loops compiled for more than one processor generation, the best one the processor runs
// chosen at run time. Write the loop as an always-inlined function NAME_body, then
//   BRIMVALE_CLONES(void, NAME, (const double* x, size_t n), (x, n), "avx2", "avx2")
// gives NAME: the body compiled for the target (the first text, as GCC's target attribute
// spells it) when the processor has it (the second text, as __builtin_cpu_supports spells
// it), else for the baseline. BRIMVALE_CLONES_WIDE adds a wider target tried first.
//
// On Linux this is GCC's target_clones (the loader picks a clone through an ifunc). Windows
// has no ifunc: there the clones get names of their own and NAME asks the processor once.
// Every clone runs the same operations in the same order with the build's contraction flags,
// so the results do not depend on the clone chosen.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)

#define BRIMVALE_CLONES(ret, name, params, args, isa, cpu) \
  __attribute__((target_clones(isa, "default"))) ret name params { return name##_body args; }

#define BRIMVALE_CLONES_WIDE(ret, name, params, args, wide_isa, wide_cpu, isa, cpu) \
  __attribute__((target_clones(wide_isa, isa, "default"))) ret name params { return name##_body args; }

#elif defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(_WIN32)

#define BRIMVALE_CLONES(ret, name, params, args, isa, cpu)                          \
  __attribute__((target(isa))) ret name##_clone params { return name##_body args; } \
  ret name##_baseline params { return name##_body args; }                           \
  ret name params {                                                                 \
    static const bool clone = (__builtin_cpu_init(), __builtin_cpu_supports(cpu));  \
    return clone ? name##_clone args : name##_baseline args;                        \
  }

#define BRIMVALE_CLONES_WIDE(ret, name, params, args, wide_isa, wide_cpu, isa, cpu)               \
  __attribute__((target(wide_isa))) ret name##_wide params { return name##_body args; }           \
  __attribute__((target(isa))) ret name##_clone params { return name##_body args; }               \
  ret name##_baseline params { return name##_body args; }                                         \
  ret name params {                                                                               \
    static const int level = (__builtin_cpu_init(), __builtin_cpu_supports(wide_cpu) ? 2          \
                                                    : __builtin_cpu_supports(cpu)    ? 1          \
                                                                                     : 0);           \
    return level == 2 ? name##_wide args : level == 1 ? name##_clone args : name##_baseline args; \
  }

#else

#define BRIMVALE_CLONES(ret, name, params, args, isa, cpu) \
  ret name params { return name##_body args; }
#define BRIMVALE_CLONES_WIDE(ret, name, params, args, wide_isa, wide_cpu, isa, cpu) \
  ret name params { return name##_body args; }

#endif

#define BRIMVALE_CLONE_BODY inline __attribute__((always_inline))
