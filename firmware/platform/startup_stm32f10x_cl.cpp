// Start-up code of the connectivity-line STM32F10x: the vector table, the reset handler
// and the default handler behind every exception and interrupt the program leaves unused.
#include <stdint.h>
#include "stm32f10x.h"

int main();

extern "C" {

// Section boundaries from the linker script.
extern uint32_t _estack[];
extern uint32_t _sidata[], _sdata[], _edata[];
extern uint32_t _sbss[], _ebss[];
typedef void (*init_fn)(void);
extern init_fn __preinit_array_start[], __preinit_array_end[];
extern init_fn __init_array_start[], __init_array_end[];

void Reset_Handler(void);

// Every exception and interrupt without a handler of its own ends here, for good.
void Default_Handler(void) {
  for (;;) {}
}

// Weak: a handler of the same name elsewhere in the program takes the vector instead.
void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void MemManage_Handler(void) __attribute__((weak, alias("Default_Handler")));
void BusFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void UsageFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void DebugMon_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler(void) __attribute__((weak, alias("Default_Handler")));
#define WEAK_HANDLER(name, n) void name##_IRQHandler(void) __attribute__((weak, alias("Default_Handler")));
#define NO_HANDLER(n)
STM32F10X_CL_IRQS(WEAK_HANDLER, NO_HANDLER)
#undef WEAK_HANDLER
#undef NO_HANDLER

typedef void (*vector_fn)(void);

// Word 0 is the initial stack pointer, then the 15 core exception vectors and the 68
// interrupt vectors of the connectivity line (vector 16 + n is IRQn n).
struct VectorTable {
  const void *initial_sp;
  vector_fn vectors[15 + DEVICE_IRQ_COUNT];
};

extern const VectorTable g_pfnVectors;  // external linkage: the linker script keeps it by name
__attribute__((section(".isr_vector"), used))
const VectorTable g_pfnVectors = {
  _estack,
  {
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
#define VECTOR(name, n) name##_IRQHandler,
#define RESERVED_VECTOR(n) nullptr,
    STM32F10X_CL_IRQS(VECTOR, RESERVED_VECTOR)
#undef VECTOR
#undef RESERVED_VECTOR
  },
};

static_assert(sizeof(VectorTable) == 4 * (16 + DEVICE_IRQ_COUNT), "vector table is 84 words");

void Reset_Handler(void) {
  // Initialised data from its load image in flash, then zeroed data.
  const uint32_t *src = _sidata;
  for (uint32_t *dst = _sdata; dst < _edata;) *dst++ = *src++;
  for (uint32_t *dst = _sbss; dst < _ebss;) *dst++ = 0;

  // Constructors of static objects.
  for (init_fn *f = __preinit_array_start; f < __preinit_array_end; ++f) (*f)();
  for (init_fn *f = __init_array_start; f < __init_array_end; ++f) (*f)();

  SystemInit();
  main();
  for (;;) {}
}

// There is no heap: the C library's allocator, should anything pull it in, always fails.
void *_sbrk(ptrdiff_t increment) {
  (void)increment;
  return (void *)-1;
}

}  // extern "C"

// Each line at its own position: the list holds every number from 0 up, in order.
namespace {
constexpr int kListedIrqs[] = {
#define IRQ_NUMBER(name, n) n,
#define RESERVED_NUMBER(n) n,
    STM32F10X_CL_IRQS(IRQ_NUMBER, RESERVED_NUMBER)
#undef IRQ_NUMBER
#undef RESERVED_NUMBER
};
constexpr bool listed_in_order() {
  for (int i = 0; i < int(sizeof(kListedIrqs) / sizeof(kListedIrqs[0])); ++i)
    if (kListedIrqs[i] != i) return false;
  return sizeof(kListedIrqs) / sizeof(kListedIrqs[0]) == DEVICE_IRQ_COUNT;
}
static_assert(listed_in_order(), "the interrupt list holds 0 to 67 in order");
}  // namespace
