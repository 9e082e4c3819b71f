#pragma once
// Operation kinds of a decoded instruction (internal to the core).
#include <cstdint>

namespace sim::op {

enum Kind : std::uint8_t {
    NONE = 0,
    UNDEF,  // UsageFault UNDEFINSTR
    NOCP,   // coprocessor space: UsageFault NOCP
    IFAULT, // the second halfword could not be fetched: BusFault IBUSERR

    // Data processing with an immediate operand. Op.x: 0 carry unchanged, 1 carry := 0,
    // 2 carry := 1 (the carry out of the modified immediate).
    AND_I, EOR_I, ORR_I, ORN_I, BIC_I, MOV_I, MVN_I, TST_I, TEQ_I,
    ADD_I, ADC_I, SUB_I, SBC_I, RSB_I, CMP_I, CMN_I,
    // The same with a register operand shifted by an immediate (sh_t, sh_n).
    AND_R, EOR_R, ORR_R, ORN_R, BIC_R, MOV_R, MVN_R, TST_R, TEQ_R,
    ADD_R, ADC_R, SUB_R, SBC_R, RSB_R, CMP_R, CMN_R,
    // Shift by register: rd = rn <shift> rm[7:0].
    LSL_RR, LSR_RR, ASR_RR, ROR_RR,
    ADR,  // rd = Align(PC, 4) + imm (imm signed)

    MUL, MLA, MLS, UMULL, SMULL, UMLAL, SMLAL, SDIV, UDIV,
    CLZ, RBIT, REV, REV16, REVSH, SXTB, SXTH, UXTB, UXTH,  // extends rotate by sh_n
    BFI, BFC, UBFX, SBFX, SSAT, USAT, MOVT,

    // Single loads/stores. _I: [rn, #imm] with Op.s = P<<2 | U<<1 | W. _R: [rn, rm, LSL sh_n].
    // _L: literal at Align(PC,4) + imm (imm signed).
    LDR_I, LDRB_I, LDRH_I, LDRSB_I, LDRSH_I, STR_I, STRB_I, STRH_I,
    LDR_R, LDRB_R, LDRH_R, LDRSB_R, LDRSH_R, STR_R, STRB_R, STRH_R,
    LDR_L, LDRB_L, LDRH_L, LDRSB_L, LDRSH_L,
    LDRD_I, STRD_I, LDRD_L,  // rd, ra = the two registers
    LDREX, LDREXB, LDREXH, STREX, STREXB, STREXH, CLREX,
    LDM, LDMDB, STM, STMDB,  // imm = register list, s = writeback

    TBB, TBH, CBZ, CBNZ,
    B, BCC, BL, BX, BLX,  // B/BCC/BL: imm = signed offset from PC; BCC x = condition
    MRS, MSR, CPS,
    NOP, YIELD, WFE, WFI, SEV, DMB, DSB, ISB,
    BKPT, SVC, IT,
    KIND_COUNT
};

}  // namespace sim::op
