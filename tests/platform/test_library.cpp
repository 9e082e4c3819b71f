// The peripheral library and core layer, built for the host against stand-in register
// memory (host_registers.h). The memory does not react like the chip, so these tests check
// what each call writes: which registers, which fields, and what it leaves alone.
#include <gtest/gtest.h>

#include "stm32f10x.h"

namespace {

// The register blocks sit in one process-wide map, so a value written by one test would still be
// there in the next. Clearing them before each test makes the order irrelevant. The start state is
// all zeros, not the chip's reset values, so a test that depends on a reset value must write it
// itself.
class Library : public testing::Test {
 protected:
  void SetUp() override { host_registers_clear(); }

  // RCC as SetSysClockTo72 leaves it: PLL selected and running, APB1 at half speed.
  static void clocks_at_72mhz() {
    // The low nibble 0xA sets both the switch request SW and the status SWS to the PLL. Plain
    // memory never copies one to the other, and the clock calculation goes by SWS, so SW alone
    // would still give 8 MHz.
    RCC->CFGR = 0x001D040A;
    RCC->CFGR2 = 0x00010814;
  }
};

// ---------------------------------------------------------------------------------------
// GPIO

struct ModeCase {
  GPIOMode_TypeDef mode;
  GPIOSpeed_TypeDef speed;
  uint32_t nibble;  // CNF:MODE of the pin
};

TEST_F(Library, GpioInitWritesTheModeNibble) {
  const ModeCase cases[] = {
      {GPIO_Mode_Out_PP, GPIO_Speed_50MHz, 0x3}, {GPIO_Mode_Out_PP, GPIO_Speed_2MHz, 0x2},
      {GPIO_Mode_Out_PP, GPIO_Speed_10MHz, 0x1}, {GPIO_Mode_Out_OD, GPIO_Speed_50MHz, 0x7},
      {GPIO_Mode_AF_PP, GPIO_Speed_50MHz, 0xB},  {GPIO_Mode_AF_OD, GPIO_Speed_2MHz, 0xE},
      {GPIO_Mode_IN_FLOATING, GPIO_Speed_50MHz, 0x4},  // speed ignored for inputs
      {GPIO_Mode_IPU, GPIO_Speed_50MHz, 0x8},   {GPIO_Mode_IPD, GPIO_Speed_50MHz, 0x8},
      {GPIO_Mode_AIN, GPIO_Speed_50MHz, 0x0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << c.mode);
    // Starting from a non-zero pattern lets the checks below see that the pins next to 5 and 10
    // keep their nibbles.
    GPIOC->CRL = 0x44444444;  // reset value: every pin a floating input
    GPIOC->CRH = 0x44444444;
    GPIO_InitTypeDef init{GPIO_Pin_5 | GPIO_Pin_10, c.speed, c.mode};
    GPIO_Init(GPIOC, &init);
    // Each pin owns four bits. Pin 5 is at bit 4 * 5 = 20 of CRL and pin 10 at bit 4 * (10 - 8) =
    // 8 of CRH. For nibble 0x3 the expected values are 0x44344444 and 0x44444344.
    EXPECT_EQ(GPIOC->CRL, (0x44444444u & ~0x00F00000u) | c.nibble << 20);
    EXPECT_EQ(GPIOC->CRH, (0x44444444u & ~0x00000F00u) | c.nibble << 8);
  }
}

TEST_F(Library, GpioInitLeavesOtherPinsAlone) {
  // Every nibble differs from its neighbours, so a shift by one pin shows up. Pins 6 and 7 are the
  // two top nibbles of CRL: only the leading 0x12 becomes 0x77.
  GPIOB->CRL = 0x12345678;
  GPIOB->CRH = 0x9ABCDEF0;
  GPIOB->ODR = 0xA5A5;
  GPIO_InitTypeDef init{GPIO_Pin_6 | GPIO_Pin_7, GPIO_Speed_50MHz, GPIO_Mode_Out_OD};
  GPIO_Init(GPIOB, &init);
  EXPECT_EQ(GPIOB->CRL, 0x77345678u);
  EXPECT_EQ(GPIOB->CRH, 0x9ABCDEF0u);
  EXPECT_EQ(GPIOB->ODR, 0xA5A5u);
  // An output mode has no pull resistor to choose, so GPIO_Init must not write either of the set
  // and reset registers.
  EXPECT_EQ(GPIOB->BSRR, 0u);
  EXPECT_EQ(GPIOB->BRR, 0u);
  // Another port is not touched either.
  EXPECT_EQ(GPIOA->CRL, 0u);
}

// Both pulled modes store the same nibble 0x8, so the direction of the pull is carried only by the
// output bit, which is written through BSRR or BRR. Pins 1, 2 and 3 give 0x2 + 0x4 + 0x8 = 0xE.
TEST_F(Library, PulledInputsPickTheirResistorThroughOdr) {
  GPIO_InitTypeDef up{GPIO_Pin_1 | GPIO_Pin_2 | GPIO_Pin_3, GPIO_Speed_50MHz, GPIO_Mode_IPU};
  GPIO_Init(GPIOC, &up);
  EXPECT_EQ(GPIOC->BSRR, 0x000Eu);  // set: pull-up
  // This has to be checked before the second GPIO_Init, which writes BRR for the pull-down.
  EXPECT_EQ(GPIOC->BRR, 0u);
  GPIO_InitTypeDef down{GPIO_Pin_11, GPIO_Speed_50MHz, GPIO_Mode_IPD};
  GPIO_Init(GPIOC, &down);
  EXPECT_EQ(GPIOC->BRR, 0x0800u);   // reset: pull-down
}

TEST_F(Library, SetAndResetBitsAreOneWriteOfBsrrOrBrr) {
  // On the chip a BSRR or BRR write would change ODR, but here it stays as preset. Any difference
  // at the end therefore means that a call wrote ODR directly.
  GPIOC->ODR = 0x1234;
  GPIO_SetBits(GPIOC, GPIO_Pin_6 | GPIO_Pin_9);
  EXPECT_EQ(GPIOC->BSRR, 0x0240u);
  GPIO_ResetBits(GPIOC, GPIO_Pin_7 | GPIO_Pin_8);
  EXPECT_EQ(GPIOC->BRR, 0x0180u);
  EXPECT_EQ(GPIOC->ODR, 0x1234u);  // never a read-modify-write of ODR
}

TEST_F(Library, ReadInputDataBitIsZeroOrOne) {
  GPIOC->IDR = 0x0020;
  EXPECT_EQ(GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_5), Bit_SET);
  EXPECT_EQ(GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_4), Bit_RESET);
  GPIOC->IDR = 0x8000;
  EXPECT_EQ(GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_15), 1u);  // not 0x8000 squeezed into a byte
}

// ---------------------------------------------------------------------------------------
// RCC

TEST_F(Library, PeripheralClockCmdTouchesOnlyTheMask) {
  RCC->APB2ENR = 0x00000011;  // AFIO and GPIOC already on
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA | RCC_APB2Periph_USART1, ENABLE);
  // Bits 0 and 4 were already on; GPIOA adds 0x0004 and USART1 adds 0x4000. Disabling GPIOC then
  // takes out 0x0010 alone.
  EXPECT_EQ(RCC->APB2ENR, 0x00004015u);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOC, DISABLE);
  EXPECT_EQ(RCC->APB2ENR, 0x00004005u);
  RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM5 | RCC_APB1Periph_USART2, ENABLE);
  EXPECT_EQ(RCC->APB1ENR, 0x00020008u);
  // Repeated after the APB1 call to show that the two buses' enable registers are not mixed up.
  EXPECT_EQ(RCC->APB2ENR, 0x00004005u);
}

// ---------------------------------------------------------------------------------------
// USART

struct UsartCase {
  bool usart1;
  uint32_t baud, brr;
};

// The same baud rate needs a different divider on each port: 72 MHz / 9600 = 7500 = 0x1D4C for
// USART1, and 36 MHz / 9600 = 3750 = 0x0EA6 for USART2.
TEST_F(Library, UsartInitTakesTheDividerFromThePortsBus) {
  const UsartCase cases[] = {
      {true, 9600, 0x1D4C}, {false, 9600, 0x0EA6}, {true, 115200, 0x0271}, {false, 115200, 0x0139},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.usart1 ? "USART1 " : "USART2 ") << c.baud);
    // The order matters: clearing also wipes RCC, so the clock registers must be filled after it
    // and before USART_Init works out the divider from them.
    host_registers_clear();
    clocks_at_72mhz();
    USART_TypeDef *port = c.usart1 ? USART1 : USART2;
    USART_InitTypeDef init{c.baud, USART_WordLength_8b, USART_StopBits_1, USART_Parity_No,
                           USART_Mode_Rx | USART_Mode_Tx, USART_HardwareFlowControl_None};
    USART_Init(port, &init);
    EXPECT_EQ(port->BRR, c.brr);
  }
}

TEST_F(Library, UsartInitFollowsTheClockActuallyRunning) {
  // Before the clock set-up the chip runs on the 8 MHz internal oscillator.
  USART_InitTypeDef init{9600, USART_WordLength_8b, USART_StopBits_1, USART_Parity_No,
                         USART_Mode_Rx | USART_Mode_Tx, USART_HardwareFlowControl_None};
  // RCC is all zeros here, which reads as the internal oscillator with no bus division: 8000000 /
  // 9600 = 833.3, rounded to 833.
  USART_Init(USART1, &init);
  EXPECT_EQ(USART1->BRR, 833u);
}

TEST_F(Library, UsartInitFrameFormat) {
  USART1->CR1 = USART_CR1_UE | USART_CR1_RXNEIE | USART_CR1_M | USART_CR1_PCE;  // stale format
  USART1->CR2 = 0x3000;
  USART1->CR3 = 0x0300;
  clocks_at_72mhz();
  USART_InitTypeDef init{9600, USART_WordLength_8b, USART_StopBits_1, USART_Parity_No,
                         USART_Mode_Rx | USART_Mode_Tx, USART_HardwareFlowControl_None};
  USART_Init(USART1, &init);
  // 8N1, receiver and transmitter on; enable and interrupt bits kept.
  EXPECT_EQ(USART1->CR1, USART_CR1_UE | USART_CR1_RXNEIE | USART_CR1_TE | USART_CR1_RE);
  EXPECT_EQ(USART1->CR2, 0u);
  EXPECT_EQ(USART1->CR3, 0u);

  // The second call runs on the registers the first one left. Asking for transmit only must drop
  // the RE bit set before, while UE and RXNEIE still survive.
  USART_InitTypeDef odd9{9600, USART_WordLength_9b, USART_StopBits_2, USART_Parity_Odd,
                         USART_Mode_Tx, USART_HardwareFlowControl_RTS_CTS};
  USART_Init(USART1, &odd9);
  EXPECT_EQ(USART1->CR1, USART_CR1_UE | USART_CR1_RXNEIE | USART_CR1_M | USART_CR1_PCE |
                             USART_CR1_PS | USART_CR1_TE);
  EXPECT_EQ(USART1->CR2, 0x2000u);
  EXPECT_EQ(USART1->CR3, 0x0300u);
}

TEST_F(Library, UsartReceiveSendAndEnable) {
  // The data field is nine bits wide, so both directions mask with 0x1FF. Reading must not return
  // the upper bits, and sending 0x3FF must not store bit 9.
  USART1->DR = 0xFFFF;
  EXPECT_EQ(USART_ReceiveData(USART1), 0x01FFu);
  USART1->DR = 0x00A5;
  EXPECT_EQ(USART_ReceiveData(USART1), 0x00A5u);
  USART_SendData(USART2, 0x3FF);
  EXPECT_EQ(USART2->DR, 0x1FFu);
  USART_Cmd(USART1, ENABLE);
  EXPECT_EQ(USART1->CR1, USART_CR1_UE);
  USART_Cmd(USART1, DISABLE);
  EXPECT_EQ(USART1->CR1, 0u);
}

TEST_F(Library, UsartRxneInterruptEnableAndStatus) {
  USART_ITConfig(USART1, USART_IT_RXNE, ENABLE);
  EXPECT_EQ(USART1->CR1, USART_CR1_RXNEIE);
  EXPECT_EQ(USART1->CR2, 0u);
  EXPECT_EQ(USART1->CR3, 0u);

  USART1->SR = USART_SR_RXNE;
  EXPECT_EQ(USART_GetITStatus(USART1, USART_IT_RXNE), SET);
  EXPECT_EQ(USART_GetFlagStatus(USART1, USART_FLAG_RXNE), SET);
  EXPECT_EQ(USART_GetFlagStatus(USART1, USART_FLAG_TC), RESET);
  // SR keeps RXNE set from above, so the RESET expected below can come only from the enable bit
  // having gone.
  USART_ITConfig(USART1, USART_IT_RXNE, DISABLE);
  EXPECT_EQ(USART1->CR1, 0u);
  EXPECT_EQ(USART_GetITStatus(USART1, USART_IT_RXNE), RESET);  // flag without enable

  USART_ITConfig(USART2, USART_IT_CTS, ENABLE);                 // a CR3 source
  EXPECT_EQ(USART2->CR3, USART_CR3_CTSE << 1);                  // CTSIE, bit 10
}

TEST_F(Library, UsartClearWritesZeroOnlyToTheNamedFlag) {
  // SR flags are cleared by writing 0 and kept by writing 1, so a correct clear writes the
  // complement in one go; a read-modify-write could lose a flag set in between.
  USART1->SR = USART_SR_TC | USART_SR_RXNE;
  USART_ClearITPendingBit(USART1, USART_IT_RXNE);
  EXPECT_EQ(USART1->SR, 0xFFDFu);
  USART_ClearFlag(USART1, USART_FLAG_LBD);
  // Bit 5, zero after the previous call, is one again. Each clear stores a fresh complement and
  // carries nothing over from the old SR value.
  EXPECT_EQ(USART1->SR, 0xFEFFu);
  USART_ClearFlag(USART1, USART_FLAG_TC);
  EXPECT_EQ(USART1->SR, 0xFFBFu);
}

// ---------------------------------------------------------------------------------------
// Timers

TEST_F(Library, TimeBaseInitLoadsPrescalerWithAnUpdateEvent) {
  // CEN and ARPE are not part of the time base and must survive. DIR and the clock-division field
  // are, so the up-counting, undivided set-up has to clear them.
  TIM4->CR1 = TIM_CR1_CEN | TIM_CR1_ARPE | TIM_CR1_DIR | TIM_CR1_CKD;
  TIM_TimeBaseInitTypeDef tb{71, TIM_CounterMode_Up, 5000, TIM_CKD_DIV1, 0};
  TIM_TimeBaseInit(TIM4, &tb);
  EXPECT_EQ(TIM4->PSC, 71u);
  EXPECT_EQ(TIM4->ARR, 5000u);
  EXPECT_EQ(TIM4->EGR, TIM_EGR_UG);  // the event that loads PSC and sets the update flag
  EXPECT_EQ(TIM4->CR1, TIM_CR1_CEN | TIM_CR1_ARPE);

  TIM_TimeBaseInitTypeDef down{0, TIM_CounterMode_CenterAligned3, 399, TIM_CKD_DIV4, 0};
  TIM_TimeBaseInit(TIM2, &down);
  // 0x0060 is centre-aligned mode 3 and 0x0200 the division by four.
  EXPECT_EQ(TIM2->CR1, 0x0060u | 0x0200u);
}

TEST_F(Library, PrescalerConfigImmediateGeneratesUpdate) {
  // The deferred mode has to be tested first: the memory does not clear UG by itself, so after an
  // immediate reload EGR would no longer read zero.
  TIM_PrescalerConfig(TIM4, 35, TIM_PSCReloadMode_Update);
  EXPECT_EQ(TIM4->PSC, 35u);
  EXPECT_EQ(TIM4->EGR, 0u);
  TIM_PrescalerConfig(TIM4, 71, TIM_PSCReloadMode_Immediate);
  EXPECT_EQ(TIM4->PSC, 71u);
  EXPECT_EQ(TIM4->EGR, TIM_EGR_UG);
}

TEST_F(Library, GetITStatusNeedsFlagAndEnable) {
  // The flag and the enable must match in the same bit. In 0x0002/0x0003 channel 1 is pending and
  // update is merely enabled, so the answer is RESET; in 0x001F/0x0041 bit 0 is set in both, so
  // the other bits do not matter.
  const struct { uint32_t sr, dier; ITStatus want; } cases[] = {
      {0x0001, 0x0001, SET}, {0x0001, 0x0000, RESET}, {0x0000, 0x0001, RESET},
      {0x0002, 0x0003, RESET}, {0x001F, 0x0041, SET},
  };
  for (const auto &c : cases) {
    TIM2->SR = c.sr;
    TIM2->DIER = c.dier;
    EXPECT_EQ(TIM_GetITStatus(TIM2, TIM_IT_Update), c.want) << c.sr << "/" << c.dier;
  }
}

TEST_F(Library, TimerInterruptEnableAndClear) {
  TIM2->DIER = TIM_IT_CC1;
  TIM_ITConfig(TIM2, TIM_IT_Update, ENABLE);
  EXPECT_EQ(TIM2->DIER, 0x0003u);
  TIM_ITConfig(TIM2, TIM_IT_CC1, DISABLE);
  EXPECT_EQ(TIM2->DIER, 0x0001u);
  TIM_ClearITPendingBit(TIM2, TIM_IT_Update);
  EXPECT_EQ(TIM2->SR, 0xFFFEu);
  TIM_ClearFlag(TIM4, TIM_FLAG_Update);
  EXPECT_EQ(TIM4->SR, 0xFFFEu);
}

// The channels share registers: channel 1 has the low byte of CCMR1 and the low nibble of CCER,
// channel 2 the next ones up. Setting up or changing one must leave the other's bits as they were.
TEST_F(Library, PwmChannelsOneAndTwo) {
  TIM_OCInitTypeDef oc{TIM_OCMode_PWM1, TIM_OutputState_Enable, 0, 999, TIM_OCPolarity_High,
                       0, 0, 0};
  TIM_OC1Init(TIM5, &oc);
  oc.TIM_Pulse = 500;
  oc.TIM_OCPolarity = TIM_OCPolarity_Low;
  TIM_OC2Init(TIM5, &oc);
  EXPECT_EQ(TIM5->CCMR1, 0x6060u);   // both channels outputs in PWM mode 1
  EXPECT_EQ(TIM5->CCER, 0x0031u);    // CC1E; CC2E with CC2P (active low)
  EXPECT_EQ(TIM5->CCR1, 999u);
  EXPECT_EQ(TIM5->CCR2, 500u);

  TIM_OC1PreloadConfig(TIM5, TIM_OCPreload_Enable);
  TIM_OC2PreloadConfig(TIM5, TIM_OCPreload_Enable);
  // Preload is bit 3 of each channel's byte, which turns 0x60 into 0x68.
  EXPECT_EQ(TIM5->CCMR1, 0x6868u);
  TIM_OC1PreloadConfig(TIM5, TIM_OCPreload_Disable);
  EXPECT_EQ(TIM5->CCMR1, 0x6860u);
  TIM_ARRPreloadConfig(TIM5, ENABLE);
  TIM_Cmd(TIM5, ENABLE);
  EXPECT_EQ(TIM5->CR1, TIM_CR1_ARPE | TIM_CR1_CEN);
  TIM_Cmd(TIM5, DISABLE);
  EXPECT_EQ(TIM5->CR1, TIM_CR1_ARPE);
}

TEST_F(Library, GetCounterIsSixteenBits) {
  TIM4->CNT = 0x0001ABCD;
  EXPECT_EQ(TIM_GetCounter(TIM4), 0xABCDu);
}

TEST_F(Library, DeInitReleasesTheTimerFromReset) {
  RCC->APB1RSTR = 0x00020000;  // an unrelated reset line held
  TIM_DeInit(TIM4);
  // TIM4's own reset bit must be low again when the call returns, or the timer would stay held in
  // reset; the other line must remain as it was.
  EXPECT_EQ(RCC->APB1RSTR, 0x00020000u);
}

// ---------------------------------------------------------------------------------------
// NVIC and SysTick

TEST_F(Library, PriorityGroupWritesAircrWithKey) {
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);
  EXPECT_EQ(SCB->AIRCR, 0x05FA0600u);
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_4);
  // PRIGROUP is 7 minus the group number, in bits 8 to 10. The field is replaced, not ORed in: 6 |
  // 3 would give 7, which is group 0.
  EXPECT_EQ(SCB->AIRCR, 0x05FA0300u);
}

// One interrupt and the registers it should end up in. The enable bit is in word irq / 32 at
// position irq % 32: USART1 is 37, hence word 1, bit 5.
struct IrqCase {
  IRQn_Type irq;
  uint8_t pre, sub;
  uint8_t ip;
  int iser_word;
  uint32_t iser_bit;
};

TEST_F(Library, NvicInitUnderGroupOne) {
  const IrqCase cases[] = {
      {USART1_IRQn, 0, 1, 0x10, 1, 1u << 5},
      {TIM2_IRQn, 0, 2, 0x20, 0, 1u << 28},
      {TIM4_IRQn, 1, 3, 0xB0, 0, 1u << 30},
      {USART2_IRQn, 1, 0, 0x80, 1, 1u << 6},
      {TIM5_IRQn, 0, 7, 0x70, 1, 1u << 18},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "IRQ " << int(c.irq));
    host_registers_clear();
    // Clearing wiped AIRCR as well, so the grouping must be set again before NVIC_Init splits the
    // priority by it.
    NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);
    NVIC_InitTypeDef init{uint8_t(c.irq), c.pre, c.sub, ENABLE};
    NVIC_Init(&init);
    // Group 1 has one pre-emption bit above three sub-priority bits: TIM4 with 1 and 3 gives 0x80
    // + 0x30 = 0xB0.
    EXPECT_EQ(NVIC->IP[c.irq], c.ip);
    EXPECT_EQ(NVIC->ISER[c.iser_word], c.iser_bit);
    EXPECT_EQ(NVIC->ISER[1 - c.iser_word], 0u);
    EXPECT_EQ(NVIC->ICER[c.iser_word], 0u);
    for (int i = 0; i < DEVICE_IRQ_COUNT; ++i) {
      if (i == c.irq) continue;
      EXPECT_EQ(NVIC->IP[i], 0u) << "IP[" << i << "]";
    }
  }
}

TEST_F(Library, NvicInitUsesTheGroupingInForce) {
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_2);
  NVIC_InitTypeDef init{TIM4_IRQn, 1, 3, ENABLE};
  NVIC_Init(&init);
  // Two bits each: 01 and 11 make 0x7 in the upper nibble. The same request gives 0xB0 under group
  // 1.
  EXPECT_EQ(NVIC->IP[TIM4_IRQn], 0x70u);
}

TEST_F(Library, NvicInitDisableClearsTheEnableOnly) {
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);
  NVIC->IP[USART1_IRQn] = 0x10;
  // Pre-emption 1 and sub-priority 7 would encode as 0xF0, so finding 0x10 afterwards proves that
  // disabling skips the priority.
  NVIC_InitTypeDef init{USART1_IRQn, 1, 7, DISABLE};
  NVIC_Init(&init);
  EXPECT_EQ(NVIC->ICER[1], 1u << 5);
  EXPECT_EQ(NVIC->ISER[1], 0u);
  EXPECT_EQ(NVIC->IP[USART1_IRQn], 0x10u);
}

// Core exceptions have negative numbers and their priority bytes are in SCB, at index irq + 12:
// SVCall is -5, so SHP[7]. Scanning all twelve bytes catches a write to the wrong one.
TEST_F(Library, SetPriorityReachesCoreExceptions) {
  const struct { IRQn_Type irq; int shp; } core[] = {
      {MemoryManagement_IRQn, 0}, {BusFault_IRQn, 1}, {UsageFault_IRQn, 2},
      {SVCall_IRQn, 7},           {DebugMonitor_IRQn, 8}, {PendSV_IRQn, 10}, {SysTick_IRQn, 11},
  };
  for (const auto &c : core) {
    host_registers_clear();
    NVIC_SetPriority(c.irq, 9);
    for (int i = 0; i < 12; ++i)
      EXPECT_EQ(SCB->SHP[i], i == c.shp ? 0x90u : 0u) << "IRQn " << int(c.irq) << " SHP " << i;
  }
  host_registers_clear();
  NVIC_SetPriority(TIM2_IRQn, 2);
  EXPECT_EQ(NVIC->IP[TIM2_IRQn], 0x20u);
  NVIC_SetPriority(SysTick_IRQn, 0);
  EXPECT_EQ(SCB->SHP[11], 0u);
}

TEST_F(Library, SysTickConfigStartsTheCounter) {
  SysTick->VAL = 0x123456;
  SCB->SHP[11] = 0x00;
  EXPECT_EQ(SysTick_Config(72), 0u);
  // The counter runs from LOAD down to 0 inclusive, so a period of 72 ticks needs 71.
  EXPECT_EQ(SysTick->LOAD, 71u);
  EXPECT_EQ(SysTick->VAL, 0u);
  EXPECT_EQ(SysTick->CTRL, 0x7u);    // core clock, interrupt, enable
  EXPECT_EQ(SCB->SHP[11], 0xF0u);    // lowest priority

  // 0x00FFFFFF is the largest count accepted.
  EXPECT_EQ(SysTick_Config(0x01000000 - 1), 0u);
  EXPECT_EQ(SysTick->LOAD, 0x00FFFFFEu);
}

TEST_F(Library, SysTickConfigRefusesWhatDoesNotFit) {
  for (uint32_t ticks : {0x01000000u, 0x01000001u, 0xFFFFFFFFu, 0u}) {
    SCOPED_TRACE(ticks);
    host_registers_clear();
    // Marker values show that a refused call returns before it touches any register. Zero is
    // refused too, since ticks - 1 would wrap to 0xFFFFFFFF.
    SysTick->LOAD = 0xAA;
    SysTick->VAL = 0xBB;
    EXPECT_EQ(SysTick_Config(ticks), 1u);
    EXPECT_EQ(SysTick->LOAD, 0xAAu);
    EXPECT_EQ(SysTick->VAL, 0xBBu);
    EXPECT_EQ(SysTick->CTRL, 0u);
    EXPECT_EQ(SCB->SHP[11], 0u);
  }
}

}  // namespace
