// The avx512 build of the distance kernels; compiled with that build's flags.
#define KELVARA_KERNEL_ISA avx512
#include "distance/kernel_body.h"
