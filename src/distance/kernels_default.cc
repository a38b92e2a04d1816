// The scalar build of the distance kernels; compiled with that build's flags.
#define KELVARA_KERNEL_ISA scalar
#include "distance/kernel_body.h"
