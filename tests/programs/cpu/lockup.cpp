// An undefined instruction with a HardFault handler that faults again: the core locks up.
extern "C" void HardFault_Handler() { asm volatile("udf #1"); }

int main() {
    asm volatile("udf #0");
    return 0;
}
