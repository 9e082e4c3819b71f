// Never exits.
int main() {
    for (;;) asm volatile("nop");
}
