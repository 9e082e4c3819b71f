// Thumb / Thumb-2 decoder: one instruction at an address into an Op.
#include "core/cpu.hpp"
#include "core/ops.hpp"

namespace sim {

using namespace op;

namespace {

// Added where decoding already shows that the PC is written. BCC, CBZ and CBNZ keep a base of 1,
// because whether they branch is known only when they run.
constexpr std::uint8_t kP = 2;  // pipeline refill after a taken branch

// Sign-extends the low `bits` bits: flipping the sign bit and then subtracting it borrows through
// the upper bits when it was set. With 9 bits, 0x1FE becomes 0x0FE, and less 0x100 that is -2. The
// mask treats 32 apart because a shift by 32 is undefined.
std::int32_t sext(std::uint32_t v, unsigned bits) {
    std::uint32_t m = 1u << (bits - 1);
    v &= (bits == 32) ? ~0u : ((1u << bits) - 1);
    return std::int32_t((v ^ m) - m);
}

// ThumbExpandImm_C: the value, and how the carry flag is affected (0 unchanged, 1 -> 0, 2 -> 1).
std::uint32_t expand_imm(std::uint32_t imm12, std::uint8_t& carry) {
    // With the top two bits of imm12 clear, the byte is copied into a pattern and the carry stays
    // as it was: 0x1AB gives 0x00AB00AB.
    std::uint32_t imm8 = imm12 & 0xFF;
    carry = 0;
    if ((imm12 >> 10) == 0) {
        switch ((imm12 >> 8) & 3) {
        case 0: return imm8;
        case 1: return imm8 * 0x00010001u;
        case 2: return imm8 * 0x01000100u;
        default: return imm8 * 0x01010101u;
        }
    }
    // The rotated form stores seven bits and implies a leading 1. As imm12 is at least 0x400 here,
    // rot lies in 8 to 31, so neither shift count reaches 32. For 0x4FF, unrot is 0xFF and rot is
    // 9, giving 0x7F800000; bit 31 is clear, so carry is 1 (the flag becomes 0).
    std::uint32_t unrot = 0x80 | (imm12 & 0x7F);
    unsigned rot = (imm12 >> 7) & 31;
    std::uint32_t v = (unrot >> rot) | (unrot << (32 - rot));
    carry = std::uint8_t((v >> 31) ? 2 : 1);
    return v;
}

// DecodeImmShift.
void imm_shift(Op& o, unsigned type, unsigned imm5) {
    // A zero amount means something else for each type: LSL #0 is no shift, LSR and ASR #0 stand
    // for a shift by 32, and ROR #0 stands for RRX, a rotation by one through the carry.
    switch (type) {
    case 0: o.sh_t = 0; o.sh_n = std::uint8_t(imm5); break;
    case 1: o.sh_t = 1; o.sh_n = std::uint8_t(imm5 ? imm5 : 32); break;
    case 2: o.sh_t = 2; o.sh_n = std::uint8_t(imm5 ? imm5 : 32); break;
    default:
        if (imm5 == 0) { o.sh_t = 4; o.sh_n = 1; }
        else { o.sh_t = 3; o.sh_n = std::uint8_t(imm5); }
        break;
    }
}

// Replaces only the kind and the cycles, so a decoder may fill in fields first and reject the
// encoding afterwards. The length stays, as do any register fields already set.
void undef(Op& o) { o.kind = UNDEF; o.cyc = 1; }

// Marks ALU results written to the PC (a branch).
void alu_pc(Op& o) {
    // Needs rd to be set already, and overwrites cyc, so it comes last in a decoder. Compares must
    // not be passed here: they write no register, even where their rd field reads 15.
    if (o.rd == 15) { o.to_pc = 1; o.cyc = 1 + kP; }
}

// ---------------- 16-bit ----------------
void decode16(std::uint16_t h, Op& o) {
    o.len = 2;
    o.cyc = 1;
    // The top five bits pick the family. Values from 0x1D up begin a 32-bit instruction and have
    // been sent to decode32() by Cpu::decode().
    unsigned top5 = h >> 11;
    switch (top5) {
    case 0x00: case 0x01: case 0x02: {  // LSL/LSR/ASR (immediate), MOVS (register)
        // The top bits 0, 1 and 2 are already the shift types LSL, LSR and ASR, so top5 is passed
        // on as the type. A plain register move is the LSL #0 case.
        o.kind = MOV_R; o.rd = h & 7; o.rm = (h >> 3) & 7; o.setflags = 2;
        imm_shift(o, top5, (h >> 6) & 31);
        return;
    }
    case 0x03: {
        o.rd = h & 7; o.rn = (h >> 3) & 7; o.setflags = 2;
        switch ((h >> 9) & 3) {
        case 0: o.kind = ADD_R; o.rm = (h >> 6) & 7; break;
        case 1: o.kind = SUB_R; o.rm = (h >> 6) & 7; break;
        case 2: o.kind = ADD_I; o.imm = (h >> 6) & 7; break;
        default: o.kind = SUB_I; o.imm = (h >> 6) & 7; break;
        }
        return;
    }
    // imm_carry keeps its 0 from the cleared Op, so this move leaves the carry alone; an 8-bit
    // value involves no rotation that could produce one.
    case 0x04: o.kind = MOV_I; o.rd = (h >> 8) & 7; o.imm = h & 0xFF; o.setflags = 2; return;
    // Compares use 1 rather than 2: setting flags is their whole effect, so they do it inside an
    // IT block too.
    case 0x05: o.kind = CMP_I; o.rn = (h >> 8) & 7; o.imm = h & 0xFF; o.setflags = 1; return;
    case 0x06: o.kind = ADD_I; o.rd = o.rn = (h >> 8) & 7; o.imm = h & 0xFF; o.setflags = 2; return;
    case 0x07: o.kind = SUB_I; o.rd = o.rn = (h >> 8) & 7; o.imm = h & 0xFF; o.setflags = 2; return;
    case 0x08: {
        if (!(h & 0x0400)) {  // data processing (register)
            unsigned rdn = h & 7, rm = (h >> 3) & 7;
            o.rd = o.rn = std::uint8_t(rdn); o.rm = std::uint8_t(rm); o.setflags = 2;
            switch ((h >> 6) & 15) {
            case 0: o.kind = AND_R; break;
            case 1: o.kind = EOR_R; break;
            case 2: o.kind = LSL_RR; break;
            case 3: o.kind = LSR_RR; break;
            case 4: o.kind = ASR_RR; break;
            case 5: o.kind = ADC_R; break;
            case 6: o.kind = SBC_R; break;
            case 7: o.kind = ROR_RR; break;
            case 8: o.kind = TST_R; o.setflags = 1; break;
            // The encoding has a single source, held in the rm field, so rn is pointed at it while
            // rd keeps the low field. The result is 0 - rn, a negation.
            case 9: o.kind = RSB_I; o.rn = std::uint8_t(rm); o.imm = 0; break;
            case 10: o.kind = CMP_R; o.setflags = 1; break;
            case 11: o.kind = CMN_R; o.setflags = 1; break;
            case 12: o.kind = ORR_R; break;
            // The low field is both destination and second factor here, so the two sources trade
            // places; the product is the same either way.
            case 13: o.kind = MUL; o.rn = std::uint8_t(rm); o.rm = std::uint8_t(rdn); break;
            case 14: o.kind = BIC_R; break;
            default: o.kind = MVN_R; break;
            }
            return;
        }
        // These forms reach r8 to r15: bit 7 supplies the top bit of rdn, apart from its low
        // three. For 0x4685, bit 7 gives 8 and the low bits give 5, so rdn is 13 and rm is 0: MOV
        // sp, r0.
        unsigned rdn = ((h >> 4) & 8) | (h & 7), rm = (h >> 3) & 15;
        switch ((h >> 8) & 3) {
        case 0: o.kind = ADD_R; o.rd = o.rn = std::uint8_t(rdn); o.rm = std::uint8_t(rm); o.setflags = 0; alu_pc(o); return;
        case 1: o.kind = CMP_R; o.rn = std::uint8_t(rdn); o.rm = std::uint8_t(rm); o.setflags = 1; return;
        case 2: o.kind = MOV_R; o.rd = std::uint8_t(rdn); o.rm = std::uint8_t(rm); o.setflags = 0; alu_pc(o); return;
        default:
            // The low three bits are not a register in BX and BLX and must be zero; anything else
            // is rejected.
            if (h & 7) { undef(o); return; }
            o.kind = (h & 0x80) ? BLX : BX; o.rm = std::uint8_t(rm); o.cyc = 1 + kP;
            return;
        }
    }
    case 0x09: o.kind = LDR_L; o.rd = (h >> 8) & 7; o.imm = (h & 0xFF) * 4; o.cyc = 2; return;
    case 0x0A: case 0x0B: {
        static constexpr std::uint8_t kinds[8] = {STR_R, STRH_R, STRB_R, LDRSB_R, LDR_R, LDRH_R, LDRB_R, LDRSH_R};
        // The index is bits 9 to 11. Bit 11 is also the lowest bit of top5, so case 0x0A uses the
        // first four entries and 0x0B the last four.
        o.kind = kinds[(h >> 9) & 7]; o.rd = h & 7; o.rn = (h >> 3) & 7; o.rm = (h >> 6) & 7; o.sh_n = 0; o.cyc = 2;
        return;
    }
    case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x10: case 0x11: {
        static constexpr std::uint8_t kinds[6] = {STR_I, LDR_I, STRB_I, LDRB_I, STRH_I, LDRH_I};
        static constexpr std::uint8_t scale[6] = {4, 4, 1, 1, 2, 2};
        // The offset counts units of the access size. For 0x6848, k is 1 and the field is 1, so
        // this is LDR r0, [r1, #4]. Addressing 4 is P without W: the offset is applied and the
        // base is kept.
        unsigned k = top5 - 0x0C;
        o.kind = kinds[k]; o.rd = h & 7; o.rn = (h >> 3) & 7; o.imm = ((h >> 6) & 31) * scale[k]; o.addressing = 4; o.cyc = 2;
        return;
    }
    case 0x12: case 0x13:
        o.kind = (top5 == 0x12) ? STR_I : LDR_I; o.rd = (h >> 8) & 7; o.rn = 13; o.imm = (h & 0xFF) * 4; o.addressing = 4; o.cyc = 2;
        return;
    case 0x14: o.kind = ADR; o.rd = (h >> 8) & 7; o.imm = (h & 0xFF) * 4; return;
    case 0x15: o.kind = ADD_I; o.rd = (h >> 8) & 7; o.rn = 13; o.imm = (h & 0xFF) * 4; o.setflags = 0; return;
    case 0x16: case 0x17: {
        if ((h & 0x0F00) == 0x0000) {
            o.kind = (h & 0x80) ? SUB_I : ADD_I; o.rd = o.rn = 13; o.imm = (h & 0x7F) * 4; o.setflags = 0;
        } else if ((h & 0x0500) == 0x0100) {
            // Bit 9 is the top bit of the offset and bits 3 to 7 the rest, doubled. The result
            // runs from 0 to 126 with no sign, so these branches go forward only.
            o.kind = (h & 0x0800) ? CBNZ : CBZ; o.rn = h & 7; o.imm = (((h >> 9) & 1) << 6) | (((h >> 3) & 31) << 1);
        } else if ((h & 0x0F00) == 0x0200) {
            static constexpr std::uint8_t kinds[4] = {SXTH, SXTB, UXTH, UXTB};
            o.kind = kinds[(h >> 6) & 3]; o.rd = h & 7; o.rm = (h >> 3) & 7; o.sh_n = 0;
        } else if ((h & 0x0E00) == 0x0400) {
            // PUSH becomes a store-multiple below SP. Bit 8 stands for LR and moves to bit 14 of
            // the list: 0xB510 gives 0x4010, that is r4 and lr, at 1 + 2 = 3 cycles. The empty
            // list is rejected last, since undef() must have the final say on cyc.
            o.kind = STMDB; o.rn = 13; o.writeback = 1; o.imm = (h & 0xFF) | ((h & 0x100) ? 0x4000 : 0);
            o.cyc = std::uint8_t(1 + __builtin_popcount(o.imm));
            if (!o.imm) undef(o);
        } else if ((h & 0x0FE8) == 0x0660) {
            // Bits 0 and 1 choose which masks change and bit 4 says disable, so 0xB672 (CPSID i)
            // gives 0x12.
            o.kind = CPS; o.imm = (h & 3) | (((h >> 4) & 1u) << 4);
        } else if ((h & 0x0F00) == 0x0A00) {
            static constexpr std::uint8_t kinds[4] = {REV, REV16, UNDEF, REVSH};
            o.kind = kinds[(h >> 6) & 3]; o.rd = h & 7; o.rm = (h >> 3) & 7;
        } else if ((h & 0x0E00) == 0x0C00) {
            // POP mirrors PUSH, but bit 8 stands for the PC, bit 15 of the list, and then the
            // pipeline refill is charged: 0xBD10 gives 0x8010 and 1 + 2 + 2 = 5 cycles.
            o.kind = LDM; o.rn = 13; o.writeback = 1; o.imm = (h & 0xFF) | ((h & 0x100) ? 0x8000 : 0);
            o.cyc = std::uint8_t(1 + __builtin_popcount(o.imm) + ((h & 0x100) ? kP : 0));
            if (!o.imm) undef(o);
        } else if ((h & 0x0F00) == 0x0E00) {
            o.kind = BKPT; o.imm = h & 0xFF; o.cyc = 0;
        } else if ((h & 0x0F00) == 0x0F00) {
            // A nonzero low nibble is an IT mask; a zero one makes the halfword a hint. IT keeps
            // condition and mask together as one byte, the layout of the IT state itself, and
            // condition 15 is rejected.
            if (h & 0xF) {
                o.kind = IT; o.imm = h & 0xFF;
                if (((h >> 4) & 15) == 15) undef(o);
            } else {
                static constexpr std::uint8_t hints[5] = {NOP, YIELD, WFE, WFI, SEV};
                unsigned a = (h >> 4) & 15;
                // Hint numbers without an entry in the table run as NOP instead of being
                // undefined.
                o.kind = a < 5 ? hints[a] : std::uint8_t(NOP);
            }
        } else {
            undef(o);
        }
        return;
    }
    case 0x18: o.kind = STM; o.rn = (h >> 8) & 7; o.imm = h & 0xFF; o.writeback = 1;
        o.cyc = std::uint8_t(1 + __builtin_popcount(o.imm)); if (!o.imm) undef(o); return;
    // With the base in its own list, the loaded value has to win, so write-back is turned off. For
    // base r1 and list 0x03, bit 1 is set and writeback becomes 0.
    case 0x19: o.kind = LDM; o.rn = (h >> 8) & 7; o.imm = h & 0xFF; o.writeback = !((o.imm >> o.rn) & 1);
        o.cyc = std::uint8_t(1 + __builtin_popcount(o.imm)); if (!o.imm) undef(o); return;
    case 0x1A: case 0x1B: {
        unsigned cond = (h >> 8) & 15;
        if (cond == 14) { undef(o); return; }  // permanently undefined
        // Condition 15 is not a branch but the supervisor call. Its base cost is 0.
        if (cond == 15) { o.kind = SVC; o.imm = h & 0xFF; o.cyc = 0; return; }
        // Offsets count from the instruction's address plus 4, where the PC reads in Thumb. In
        // 0xD0FE the field 0xFE doubles to 0x1FC, which is -4 in 9 bits: a branch to itself.
        o.kind = BCC; o.cond = std::uint8_t(cond); o.imm = std::uint32_t(sext(std::uint32_t(h & 0xFF) << 1, 9));
        return;
    }
    case 0x1C: o.kind = B; o.imm = std::uint32_t(sext(std::uint32_t(h & 0x7FF) << 1, 12)); o.cyc = 1 + kP; return;
    default: undef(o); return;
    }
}

// ---------------- 32-bit ----------------
void decode_dp_imm(std::uint16_t h1, std::uint16_t h2, Op& o) {
    unsigned rn = h1 & 15, rd = (h2 >> 8) & 15;
    // The 12 bits are scattered as i:imm3:imm8 over both halfwords. What they mean depends on the
    // family below: a pattern to expand, a plain offset, or the low part of a 16-bit constant.
    std::uint32_t imm12 = (((h1 >> 10) & 1u) << 11) | (((h2 >> 12) & 7u) << 8) | (h2 & 0xFF);
    o.rn = std::uint8_t(rn); o.rd = std::uint8_t(rd);
    if (!(h1 & 0x0200)) {  // modified immediate
        bool s = (h1 >> 4) & 1;
        o.setflags = s;
        o.imm = expand_imm(imm12, o.imm_carry);
        switch ((h1 >> 5) & 15) {
        // Rd 15 with the S bit turns AND, EOR, ADD and SUB into the compare that drops its result.
        // Likewise rn 15 turns ORR and ORN into MOV and MVN, which have no first operand.
        case 0: o.kind = (rd == 15 && s) ? TST_I : AND_I; break;
        case 1: o.kind = BIC_I; break;
        case 2: o.kind = (rn == 15) ? MOV_I : ORR_I; break;
        case 3: o.kind = (rn == 15) ? MVN_I : ORN_I; break;
        case 4: o.kind = (rd == 15 && s) ? TEQ_I : EOR_I; break;
        case 8: o.kind = (rd == 15 && s) ? CMN_I : ADD_I; break;
        case 10: o.kind = ADC_I; break;
        case 11: o.kind = SBC_I; break;
        case 13: o.kind = (rd == 15 && s) ? CMP_I : SUB_I; break;
        case 14: o.kind = RSB_I; break;
        default: undef(o); return;
        }
        // Compares carry 15 in rd merely as a marker, so alu_pc() would wrongly turn them into
        // branches.
        if (o.kind != TST_I && o.kind != TEQ_I && o.kind != CMN_I && o.kind != CMP_I) alu_pc(o);
        return;
    }
    unsigned imm5 = (((h2 >> 12) & 7u) << 2) | ((h2 >> 6) & 3u);
    switch ((h1 >> 4) & 31) {
    case 0x00:
        if (rn == 15) { o.kind = ADR; o.imm = imm12; }
        else { o.kind = ADD_I; o.imm = imm12; o.setflags = 0; alu_pc(o); }
        return;
    // The rn field holds the top four bits of the constant here, not a register. With 0xF241
    // 0x2034 it is 1 and imm12 is 0x234, so imm is 0x1234. MOVT below builds its half the same
    // way.
    case 0x04: o.kind = MOV_I; o.imm = (std::uint32_t(rn) << 12) | imm12; o.setflags = 0; o.imm_carry = 0; alu_pc(o); return;
    case 0x0A:
        if (rn == 15) { o.kind = ADR; o.imm = std::uint32_t(-std::int32_t(imm12)); }
        else { o.kind = SUB_I; o.imm = imm12; o.setflags = 0; alu_pc(o); }
        return;
    case 0x0C: o.kind = MOVT; o.imm = (std::uint32_t(rn) << 12) | imm12; return;
    case 0x10: case 0x12:
        if ((h1 & 0x20) && imm5 == 0) { undef(o); return; }  // SSAT16 (DSP)
        // The field stores the signed width less one, so 1 is added to give 1 to 32. USAT below
        // keeps its field as it is, since saturating to 0 bits is allowed. ASR #0 was rejected
        // above, so no shift by 32 arises.
        o.kind = SSAT; o.sh_t = (h1 & 0x20) ? 2 : 0; o.sh_n = std::uint8_t(imm5); o.imm = (h2 & 31) + 1;
        return;
    case 0x14: o.kind = SBFX; o.sh_n = std::uint8_t(imm5); o.imm = (h2 & 31) + 1; return;
    case 0x16:
        // Unlike SBFX and UBFX, imm is the field's highest bit and not its width, which is why a
        // value below sh_n is rejected. An rn of 15 means there is no source, so the field is
        // cleared.
        o.kind = (rn == 15) ? BFC : BFI; o.sh_n = std::uint8_t(imm5); o.imm = h2 & 31;
        if (o.imm < o.sh_n) undef(o);
        return;
    case 0x18: case 0x1A:
        if ((h1 & 0x20) && imm5 == 0) { undef(o); return; }  // USAT16 (DSP)
        o.kind = USAT; o.sh_t = (h1 & 0x20) ? 2 : 0; o.sh_n = std::uint8_t(imm5); o.imm = h2 & 31;
        return;
    case 0x1C: o.kind = UBFX; o.sh_n = std::uint8_t(imm5); o.imm = (h2 & 31) + 1; return;
    default: undef(o); return;
    }
}

void decode_branch_misc(std::uint16_t h1, std::uint16_t h2, Op& o) {
    unsigned op1 = (h2 >> 12) & 7, opx = (h1 >> 4) & 0x7F;
    std::uint32_t s = (h1 >> 10) & 1, j1 = (h2 >> 13) & 1, j2 = (h2 >> 11) & 1;
    if ((op1 & 5) == 0) {
        // Conditions 14 and 15 would have bits 3 to 5 of opx all set. Those patterns are not
        // branches and hold the system instructions handled below.
        if ((opx & 0x38) != 0x38) {
            o.kind = BCC; o.cond = std::uint8_t((h1 >> 6) & 15);
            // J2 sits above J1 here and both are used as they are, unlike in the longer B and BL
            // below.
            std::uint32_t v = (s << 20) | (j2 << 19) | (j1 << 18) | (std::uint32_t(h1 & 0x3F) << 12) | (std::uint32_t(h2 & 0x7FF) << 1);
            o.imm = std::uint32_t(sext(v, 21));
            return;
        }
        if (op1 != 0) { undef(o); return; }
        if ((opx & 0x7E) == 0x38) {
            o.kind = MSR; o.rn = h1 & 15; o.imm = (h2 & 0xFF) | (((h2 >> 10) & 3u) << 8); o.cyc = 2;
            return;
        }
        if (opx == 0x3A) {
            if (h2 & 0x0700) { undef(o); return; }
            static constexpr std::uint8_t hints[5] = {NOP, YIELD, WFE, WFI, SEV};
            unsigned a = h2 & 0xFF;
            o.kind = a < 5 ? hints[a] : std::uint8_t(NOP);
            return;
        }
        if (opx == 0x3B) {
            switch ((h2 >> 4) & 15) {
            case 2: o.kind = CLREX; return;
            case 4: o.kind = DSB; return;
            case 5: o.kind = DMB; return;
            // ISB flushes the pipeline, so it is charged the refill of a taken branch.
            case 6: o.kind = ISB; o.cyc = 1 + kP; return;
            default: undef(o); return;
            }
        }
        if ((opx & 0x7E) == 0x3E) { o.kind = MRS; o.rd = (h2 >> 8) & 15; o.imm = h2 & 0xFF; o.cyc = 2; return; }
        undef(o);
        return;
    }
    if ((op1 & 5) == 1 || (op1 & 5) == 5) {
        // J1 and J2 are stored so that both are 1 for short offsets of either sign. With s = 0 and
        // j1 = 1, i1 is 0; with s = 1 and j1 = 1, i1 is 1. Either way it repeats the sign.
        std::uint32_t i1 = !(j1 ^ s), i2 = !(j2 ^ s);
        std::uint32_t v = (s << 24) | (i1 << 23) | (i2 << 22) | (std::uint32_t(h1 & 0x3FF) << 12) | (std::uint32_t(h2 & 0x7FF) << 1);
        o.imm = std::uint32_t(sext(v, 25));
        o.kind = (op1 & 4) ? BL : B;
        o.cyc = 1 + kP;
        return;
    }
    undef(o);  // BLX (immediate) does not exist on M profile
}

void decode_ldst_multiple(std::uint16_t h1, std::uint16_t h2, Op& o) {
    unsigned opc = (h1 >> 7) & 3;
    bool w = (h1 >> 5) & 1, l = (h1 >> 4) & 1;
    o.rn = h1 & 15; o.imm = h2; o.writeback = w;
    // 1 is increment after and 2 is decrement before; the other two values are rejected.
    if (opc == 1) o.kind = l ? LDM : STM;
    else if (opc == 2) o.kind = l ? LDMDB : STMDB;
    else { undef(o); return; }
    if (!l && (h2 & 0xA000)) { undef(o); return; }          // no SP or PC in a store list
    if (l && (h2 & 0x2000)) { undef(o); return; }           // no SP in a load list
    if (l && (h2 & 0xC000) == 0xC000) { undef(o); return; }  // not both PC and LR
    if (__builtin_popcount(h2) < 1 || o.rn == 15) { undef(o); return; }
    // One cycle plus one per register, and the refill when the PC is loaded: r4 to r8 with pc is 1
    // + 6 + 2 = 9.
    o.cyc = std::uint8_t(1 + __builtin_popcount(h2) + ((l && (h2 & 0x8000)) ? kP : 0));
}

void decode_dual_excl(std::uint16_t h1, std::uint16_t h2, Op& o) {
    unsigned o1 = (h1 >> 7) & 3, o2 = (h1 >> 4) & 3, o3 = (h2 >> 4) & 15;
    unsigned rn = h1 & 15;
    o.rn = std::uint8_t(rn);
    o.cyc = 2;
    // rd is the register stored and rd2 receives the status. The byte and halfword forms below
    // keep the status in the lowest four bits of h2 instead, and have no offset.
    if (o1 == 0 && o2 == 0) { o.kind = STREX; o.rd = h2 >> 12; o.rd2 = (h2 >> 8) & 15; o.imm = (h2 & 0xFF) * 4u; return; }
    if (o1 == 0 && o2 == 1) { o.kind = LDREX; o.rd = h2 >> 12; o.imm = (h2 & 0xFF) * 4u; return; }
    // True when P or W is set. A dual transfer with neither would have no use for its offset, and
    // those encodings belong to the exclusives and table branches.
    if ((o1 & 2) || (o2 & 2)) {
        bool p = (h1 >> 8) & 1, u = (h1 >> 7) & 1, w = (h1 >> 5) & 1, l = (h1 >> 4) & 1;
        o.rd = h2 >> 12; o.rd2 = (h2 >> 8) & 15; o.cyc = 3;
        std::uint32_t imm = (h2 & 0xFF) * 4u;
        if (rn == 15) {
            // A PC-relative pair can only be loaded, and the PC cannot be written back.
            if (!l || w) { undef(o); return; }
            o.kind = LDRD_L; o.imm = u ? imm : std::uint32_t(-std::int32_t(imm));
            return;
        }
        o.kind = l ? LDRD_I : STRD_I; o.imm = u ? imm : std::uint32_t(-std::int32_t(imm)); o.addressing = std::uint8_t((p << 2) | w);
        return;
    }
    if (o1 == 1 && o2 == 0) {
        if (o3 == 4 || o3 == 5) { o.kind = o3 == 4 ? STREXB : STREXH; o.rd = h2 >> 12; o.rd2 = h2 & 15; return; }
        undef(o);
        return;
    }
    // o1 == 1 && o2 == 1
    switch (o3) {
    // A table branch reads memory and then jumps, hence a load's 2 cycles plus the refill.
    case 0: o.kind = TBB; o.rm = h2 & 15; o.cyc = 2 + kP; return;
    case 1: o.kind = TBH; o.rm = h2 & 15; o.cyc = 2 + kP; return;
    case 4: o.kind = LDREXB; o.rd = h2 >> 12; return;
    case 5: o.kind = LDREXH; o.rd = h2 >> 12; return;
    default: undef(o); return;
    }
}

void decode_dp_shifted(std::uint16_t h1, std::uint16_t h2, Op& o) {
    unsigned rn = h1 & 15, rd = (h2 >> 8) & 15;
    bool s = (h1 >> 4) & 1;
    o.rn = std::uint8_t(rn); o.rd = std::uint8_t(rd); o.rm = h2 & 15; o.setflags = s;
    // The shift amount is split into imm3:imm2, joined here to five bits. It must be set for moves
    // as well: a shift by an immediate is MOV_R with these fields.
    imm_shift(o, (h2 >> 4) & 3, (((h2 >> 12) & 7u) << 2) | ((h2 >> 6) & 3u));
    switch ((h1 >> 5) & 15) {
    case 0: o.kind = (rd == 15 && s) ? TST_R : AND_R; break;
    case 1: o.kind = BIC_R; break;
    case 2: o.kind = (rn == 15) ? MOV_R : ORR_R; break;
    case 3: o.kind = (rn == 15) ? MVN_R : ORN_R; break;
    case 4: o.kind = (rd == 15 && s) ? TEQ_R : EOR_R; break;
    case 8: o.kind = (rd == 15 && s) ? CMN_R : ADD_R; break;
    case 10: o.kind = ADC_R; break;
    case 11: o.kind = SBC_R; break;
    case 13: o.kind = (rd == 15 && s) ? CMP_R : SUB_R; break;
    case 14: o.kind = RSB_R; break;
    default: undef(o); return;
    }
    if (o.kind != TST_R && o.kind != TEQ_R && o.kind != CMN_R && o.kind != CMP_R) alu_pc(o);
}

void decode_ldst_single(std::uint16_t h1, std::uint16_t h2, Op& o) {
    unsigned size = (h1 >> 5) & 3, rn = h1 & 15, rt = h2 >> 12;
    bool l = (h1 >> 4) & 1, sgn = (h1 >> 8) & 1, up = (h1 >> 7) & 1;
    o.rn = std::uint8_t(rn); o.rd = std::uint8_t(rt); o.cyc = 2;
    if (size == 3 || (!l && sgn) || (sgn && size == 2)) { undef(o); return; }
    // Kind index: loads 0 W, 1 B, 2 H, 3 SB, 4 SH; stores 5 W, 6 B, 7 H.
    unsigned k;
    // The LDR_I, LDR_R and LDR_L families are each entered by adding k, so the order of their
    // kinds in the operation list must match this index. A signed halfword load gives 4, so LDR_I
    // + 4. The literal family sees just 0 to 4, as stores are rejected there.
    if (l) k = sgn ? (size == 0 ? 3 : 4) : (size == 0 ? 1 : size == 1 ? 2 : 0);
    else k = size == 0 ? 6 : size == 1 ? 7 : 5;
    // A byte or halfword load into the PC is a preload hint and becomes a NOP. Word loads (k = 0)
    // are left out because they really branch.
    bool hint = l && rt == 15 && k != 0;  // PLD/PLI and friends
    if (rn == 15) {
        if (!l) { undef(o); return; }
        if (hint) { o.kind = NOP; o.cyc = 1; return; }
        std::uint32_t imm = h2 & 0xFFF;
        o.kind = std::uint8_t(LDR_L + k);
        o.imm = up ? imm : std::uint32_t(-std::int32_t(imm));
    } else if (up) {
        o.kind = std::uint8_t(LDR_I + k); o.imm = h2 & 0xFFF; o.addressing = 4;
    } else if (h2 & 0x800) {
        // P, U and W are worth 4, 2 and 1. U goes into the sign of imm, leaving P and W as the
        // addressing. STR lr, [sp, #-4]! has puw 5: imm is -4 and addressing 5. Post-indexing by
        // +4 has puw 3: imm is 4 and addressing 1.
        unsigned puw = (h2 >> 8) & 7;
        if ((puw & 5) == 0) { undef(o); return; }  // neither indexed nor written back
        o.kind = std::uint8_t(LDR_I + k); o.imm = (puw & 2) ? h2 & 0xFF : std::uint32_t(-std::int32_t(h2 & 0xFF));
        o.addressing = std::uint8_t(puw & 5);
        if ((o.addressing & 1) && rn == rt) { undef(o); return; }  // write-back onto the transfer register
    } else if ((h2 & 0xFC0) == 0) {
        o.kind = std::uint8_t(LDR_R + k); o.rm = h2 & 15; o.sh_n = (h2 >> 4) & 3;
    } else {
        undef(o);
        return;
    }
    // Comes after the addressing checks, so a malformed hint has already returned as undefined.
    if (hint) { o.kind = NOP; o.cyc = 1; return; }
    // Hints are gone by now, so this is a word load: 2 cycles plus the refill, and the value is
    // taken as an interworking address.
    if (l && rt == 15) { o.to_pc = 2; o.cyc = 2 + kP; }
}

void decode_dp_reg(std::uint16_t h1, std::uint16_t h2, Op& o) {
    unsigned o1 = (h1 >> 4) & 15, o2 = (h2 >> 4) & 15, rn = h1 & 15;
    o.rn = std::uint8_t(rn); o.rd = (h2 >> 8) & 15; o.rm = h2 & 15;
    if ((h2 & 0xF000) != 0xF000) { undef(o); return; }
    if (o1 < 8 && o2 == 0) {
        static constexpr std::uint8_t kinds[4] = {LSL_RR, LSR_RR, ASR_RR, ROR_RR};
        // Bits 1 and 2 of o1 are the shift type and bit 0 is S. Flags are set exactly as encoded,
        // 0 or 1, without the IT-dependent 2 of the 16-bit forms.
        o.kind = kinds[o1 >> 1]; o.setflags = o1 & 1;
        return;
    }
    if (o1 < 8 && (o2 & 8)) {
        if (rn != 15) { undef(o); return; }  // the accumulating forms are DSP
        // The rotation is by whole bytes: 0, 8, 16 or 24 bits.
        o.sh_n = std::uint8_t((o2 & 3) * 8);
        switch (o1) {
        case 0: o.kind = SXTH; return;
        case 1: o.kind = UXTH; return;
        case 4: o.kind = SXTB; return;
        case 5: o.kind = UXTB; return;
        default: undef(o); return;
        }
    }
    if ((o1 & 0xC) == 8 && (o2 & 0xC) == 8) {
        unsigned a = o1 & 3, b = o2 & 3;
        if (a == 1) {
            static constexpr std::uint8_t kinds[4] = {REV, REV16, RBIT, REVSH};
            o.kind = kinds[b];
            return;
        }
        if (a == 3 && b == 0) { o.kind = CLZ; return; }
    }
    undef(o);
}

void decode_mul(std::uint16_t h1, std::uint16_t h2, Op& o) {
    unsigned o1 = (h1 >> 4) & 7, o2 = (h2 >> 4) & 3;
    o.rn = h1 & 15; o.rd2 = h2 >> 12; o.rd = (h2 >> 8) & 15; o.rm = h2 & 15;
    if (o1 != 0 || (h2 & 0xC0)) { undef(o); return; }
    // An accumulator field of 15 means there is none, so it is a plain MUL. The kind is shared
    // with the 16-bit form, which may set flags, so setflags is 0 here.
    if (o2 == 0) { o.kind = (o.rd2 == 15) ? MUL : MLA; o.cyc = (o.rd2 == 15) ? 1 : 2; o.setflags = 0; return; }
    if (o2 == 1) { o.kind = MLS; o.cyc = 2; return; }
    undef(o);
}

void decode_long_mul(std::uint16_t h1, std::uint16_t h2, Op& o) {
    unsigned o1 = (h1 >> 4) & 7, o2 = (h2 >> 4) & 15;
    o.rn = h1 & 15; o.rd2 = h2 >> 12; o.rd = (h2 >> 8) & 15; o.rm = h2 & 15;
    if (o1 == 0 && o2 == 0) o.kind = SMULL;
    else if (o1 == 1 && o2 == 15) o.kind = SDIV;
    else if (o1 == 2 && o2 == 0) o.kind = UMULL;
    else if (o1 == 3 && o2 == 15) o.kind = UDIV;
    else if (o1 == 4 && o2 == 0) o.kind = SMLAL;
    else if (o1 == 6 && o2 == 0) o.kind = UMLAL;
    else { undef(o); return; }
    // Division has one result, so the field that holds the low half in a long multiply must read
    // 15.
    if ((o.kind == SDIV || o.kind == UDIV) && o.rd2 != 15) { undef(o); return; }
}

void decode32(std::uint16_t h1, std::uint16_t h2, Op& o) {
    o.len = 4;
    o.cyc = 1;
    // op1 is 1, 2 or 3, because 0 in these bits is a 16-bit instruction. Each test below masks the
    // bits of op2 that matter to its family.
    unsigned op1 = (h1 >> 11) & 3, op2 = (h1 >> 4) & 0x7F;
    if (op1 == 1) {
        if ((op2 & 0x64) == 0x00) decode_ldst_multiple(h1, h2, o);
        else if ((op2 & 0x64) == 0x04) decode_dual_excl(h1, h2, o);
        else if ((op2 & 0x60) == 0x20) decode_dp_shifted(h1, h2, o);
        else { o.kind = NOCP; }
        return;
    }
    if (op1 == 2) {
        if (h2 & 0x8000) decode_branch_misc(h1, h2, o);
        else decode_dp_imm(h1, h2, o);
        return;
    }
    // op1 == 3
    if ((op2 & 0x71) == 0x00 || (op2 & 0x67) == 0x01 || (op2 & 0x67) == 0x03 || (op2 & 0x67) == 0x05)
        decode_ldst_single(h1, h2, o);
    else if ((op2 & 0x70) == 0x20) decode_dp_reg(h1, h2, o);
    else if ((op2 & 0x78) == 0x30) decode_mul(h1, h2, o);
    else if ((op2 & 0x78) == 0x38) decode_long_mul(h1, h2, o);
    else if (op2 & 0x40) o.kind = NOCP;
    else undef(o);
}

}  // namespace

void Cpu::decode(Addr pc, Op& o) {
    // Starts from a cleared Op because the decoders set only the fields their kind uses and count
    // on the rest, such as sh_n and imm_carry, being 0.
    o = Op{};
    std::uint16_t h1;
    // A failed fetch is recorded as an operation of its own, since decode() returns nothing. The
    // length shows which halfword failed: 2 for the first, 4 for the second.
    if (!fetch16(pc, h1)) { o.kind = IFAULT; o.len = 2; return; }
    // The second halfword is read only for a 32-bit instruction, so a 16-bit one in the last
    // halfword of a memory does not fault on what follows it.
    if ((h1 >> 11) < 0x1D) {
        decode16(h1, o);
    } else {
        std::uint16_t h2;
        if (!fetch16(pc + 2, h2)) { o.kind = IFAULT; o.len = 4; return; }
        decode32(h1, h2, o);
    }
    // Kind 0 marks a slot as not decoded yet, so no finished decode may leave it there.
    if (o.kind == NONE) o.kind = UNDEF;
}

}  // namespace sim
