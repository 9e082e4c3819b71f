#pragma once
// Operation kinds of a decoded instruction (internal to the core). The list is written once
// as SIM_OPS(X) so the kinds and the run loop's table of handlers are made from it alike.
#include <cstdint>

namespace sim::op {

#define SIM_OPS(X) \
    X(NONE) \
    X(UNDEF)  /* UsageFault UNDEFINSTR */ \
    X(NOCP)  /* coprocessor space: UsageFault NOCP */ \
    X(IFAULT)  /* the second halfword could not be fetched: BusFault IBUSERR */ \
    /* Data processing with an immediate operand (Op.imm_carry: the carry out of the modified immediate). */ \
    X(AND_I) X(EOR_I) X(ORR_I) X(ORN_I) X(BIC_I) X(MOV_I) X(MVN_I) X(TST_I) X(TEQ_I) \
    X(ADD_I) X(ADC_I) X(SUB_I) X(SBC_I) X(RSB_I) X(CMP_I) X(CMN_I) \
    /* The same with a register operand shifted by an immediate (sh_t, sh_n). */ \
    X(AND_R) X(EOR_R) X(ORR_R) X(ORN_R) X(BIC_R) X(MOV_R) X(MVN_R) X(TST_R) X(TEQ_R) \
    X(ADD_R) X(ADC_R) X(SUB_R) X(SBC_R) X(RSB_R) X(CMP_R) X(CMN_R) \
    /* Shift by register: rd = rn <shift> rm[7:0]. */ \
    X(LSL_RR) X(LSR_RR) X(ASR_RR) X(ROR_RR) \
    X(ADR)  /* rd = Align(PC, 4) + imm (imm signed) */ \
    X(MUL) X(MLA) X(MLS) X(UMULL) X(SMULL) X(UMLAL) X(SMLAL) X(SDIV) X(UDIV) \
    X(CLZ) X(RBIT) X(REV) X(REV16) X(REVSH) X(SXTB) X(SXTH) X(UXTB) X(UXTH)  /* extends rotate by sh_n */ \
    X(BFI) X(BFC) X(UBFX) X(SBFX) X(SSAT) X(USAT) X(MOVT) \
    /* Single loads/stores. _I: [rn, #imm] (imm signed) with Op.addressing = P<<2 | W. _R: [rn, rm, LSL sh_n]. */ \
    /* _L: literal at Align(PC,4) + imm (imm signed). */ \
    X(LDR_I) X(LDRB_I) X(LDRH_I) X(LDRSB_I) X(LDRSH_I) X(STR_I) X(STRB_I) X(STRH_I) \
    X(LDR_R) X(LDRB_R) X(LDRH_R) X(LDRSB_R) X(LDRSH_R) X(STR_R) X(STRB_R) X(STRH_R) \
    X(LDR_L) X(LDRB_L) X(LDRH_L) X(LDRSB_L) X(LDRSH_L) \
    X(LDRD_I) X(STRD_I) X(LDRD_L)  /* rd, rd2 = the two registers */ \
    X(LDREX) X(LDREXB) X(LDREXH) X(STREX) X(STREXB) X(STREXH) X(CLREX) \
    X(LDM) X(LDMDB) X(STM) X(STMDB)  /* imm = register list */ \
    X(TBB) X(TBH) X(CBZ) X(CBNZ) \
    X(B) X(BCC) X(BL) X(BX) X(BLX)  /* B/BCC/BL: imm = signed offset from PC */ \
    X(MRS) X(MSR) X(CPS) \
    X(NOP) X(YIELD) X(WFE) X(WFI) X(SEV) X(DMB) X(DSB) X(ISB) \
    X(BKPT) X(SVC) X(IT) \
    X(BLOCK_END)  /* the fast engine's end of a decoded block: on to the next one */ \
    /* end */

enum Kind : std::uint8_t {
#define SIM_OP_ENUM(k) k,
    SIM_OPS(SIM_OP_ENUM)
#undef SIM_OP_ENUM
    KIND_COUNT
};
static_assert(NONE == 0);

}  // namespace sim::op
