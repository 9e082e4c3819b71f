// Thread on the process stack, system calls through SVC, a context switch request through
// PendSV, and a handler that reads and writes the caller's stacked registers.
#include <cstdint>

#include "bare.hpp"

namespace {
std::uint32_t process_stack[256] __attribute__((aligned(8)));
char order[8];
int n_order;
void note(char c) { order[n_order++] = c; }
}  // namespace

extern "C" {
// SVC #0: r0 := r0 + r1, and pend PendSV.
__attribute__((naked)) void SVC_Handler() {
    asm volatile(
        "tst lr, #4\n"
        "ite eq\n"
        "mrseq r0, msp\n"
        "mrsne r0, psp\n"
        "b svc_body\n");
}

void svc_body(std::uint32_t* frame) {
    note('S');
    frame[0] = frame[0] + frame[1];
    bare::reg(0xE000ED04) = 1u << 28;  // PENDSVSET: runs once SVC returns
    note('s');
}

void PendSV_Handler() { note('P'); }

__attribute__((used, noinline)) int add_via_svc(int a, int b) {
    register int r0 asm("r0") = a;
    register int r1 asm("r1") = b;
    asm volatile("svc #0" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

// Called by the tests by name.
__attribute__((used, noinline)) int mul_add(int a, int b, int c) { return a * b + c; }
}

int main() {
    // Keep the functions the tests call by name in the image.
    asm volatile("" : : "r"(&mul_add), "r"(&add_via_svc));
    // PendSV below SVC, so it waits for SVC's return.
    bare::reg(0xE000ED1C) = 0x40u << 24;  // SHPR2: SVCall 0x40
    bare::reg(0xE000ED20) = 0xC0u << 16;  // SHPR3: PendSV 0xC0
    std::uint32_t top = reinterpret_cast<std::uint32_t>(&process_stack[256]);
    asm volatile("msr psp, %0\n movs r0, #2\n msr control, r0\n isb" : : "r"(top) : "r0", "memory");
    std::uint32_t control;
    asm volatile("mrs %0, control" : "=r"(control));
    int sum = add_via_svc(40, 2);
    note(0);
    std::uint32_t sp;
    asm volatile("mov %0, sp" : "=r"(sp));
    bool on_psp = sp > reinterpret_cast<std::uint32_t>(&process_stack[0]) && sp <= top;
    bare::put("sum ");
    bare::put_dec(sum);
    bare::put(" order ");
    bare::put(order);
    bare::put(on_psp && control == 2 ? " psp\n" : " msp\n");
    // Back to the main stack, where main's caller left its frame.
    asm volatile("movs r0, #0\n msr control, r0\n isb" : : : "r0", "memory");
    return sum == 42 && order[0] == 'S' && order[1] == 's' && order[2] == 'P' && on_psp ? 0 : 1;
}
