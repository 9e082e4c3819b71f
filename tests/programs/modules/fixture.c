/* Test-image fixture: tick, consumer and a project's receive handler body. */
#include "fixture.h"

volatile uint8_t fixture_ready = 0;
volatile uint8_t fixture_buf[FIXTURE_BUF_SIZE];

volatile uint8_t fixture_frame[FIXTURE_RX_SIZE];
volatile uint8_t fixture_frame_len = 0;
volatile uint32_t fixture_frames = 0;
volatile uint32_t fixture_ticks = 0;
/* Clearing this freezes the receive countdown, while fixture_ticks goes on counting. */
volatile uint8_t fixture_tick_enabled = 1;
volatile uint8_t fixture_consumer_enabled = 1;

volatile uint8_t fixture_rx[FIXTURE_RX_SIZE];
volatile uint32_t fixture_rx_count = 0;

/* Ends a frame by silence: the counter runs down once per call, and the step from 1 to 0 sets
   ok_flag. After a timeout of 3 that is the third tick. A counter already at zero is left alone,
   so the flag is not raised again. */
void fixture_rx_tick(const fixture_rx_state *s)
{
    fixture_ticks++;
    if (!fixture_tick_enabled) {
        return;
    }
    uint8_t c = *s->counter;
    if (c > 0) {
        c--;
        *s->counter = c;
        if (c == 0) {
            *s->ok_flag = 1;
        }
    }
}

void fixture_rx_consume(const fixture_rx_state *s)
{
    if (!fixture_consumer_enabled || !*s->ok_flag) {
        return;
    }
    /* The copy and the resets must see one state of the receiver, so no interrupt may store a byte
       between them. */
    const uint32_t saved = __irq_save();
    uint8_t n = *s->index;
    if (n > s->size) {
        n = s->size;
    }
    /* fixture_frame holds FIXTURE_RX_SIZE bytes, so s->size must not be larger. */
    for (uint8_t i = 0; i < n; i++) {
        fixture_frame[i] = s->buf[i];
    }
    fixture_frame_len = n;
    *s->index = 0;
    *s->ok_flag = 0;
    fixture_frames++;
    __irq_restore(saved);
}

/* Each byte restarts the countdown and withdraws ok_flag, so a frame counts as complete only after
   a pause. The index wraps at size, and later bytes overwrite the oldest. */
void fixture_rx_store(const fixture_rx_state *s, uint8_t byte, uint8_t timeout)
{
    uint8_t i = *s->index;
    if (i >= s->size) {
        i = 0;
    }
    s->buf[i] = byte;
    i++;
    if (i >= s->size) {
        i = 0;
    }
    *s->index = i;
    *s->counter = timeout;
    *s->ok_flag = 0;
}

void fixture_start_tick_and_channel(IRQn_Type channel)
{
    NVIC_InitTypeDef nvic;

    /* Has to come before NVIC_Init, which uses the grouping to split the priority into its two
       parts. */
    NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);
    nvic.NVIC_IRQChannel = (uint8_t)channel;
    nvic.NVIC_IRQChannelPreemptionPriority = 0;
    nvic.NVIC_IRQChannelSubPriority = 1;
    nvic.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&nvic);

    (void)SysTick_Config(SystemCoreClock / 1000);
    /* Follows SysTick_Config because that call sets SysTick to the lowest priority itself. With
       equal pre-emption levels, neither handler interrupts the other. */
    NVIC_SetPriority(SysTick_IRQn, 0);      /* pre-emption 0, sub-priority 0 under group 1 */
}

void fixture_rx_log(USART_TypeDef *usart)
{
    const uint32_t sr = usart->SR;
    if (sr & USART_FLAG_RXNE) {
        /* Reading DR after SR clears RXNE. The log is a ring, while the count keeps growing. */
        fixture_rx[fixture_rx_count % FIXTURE_RX_SIZE] = (uint8_t)(usart->DR & 0xFF);
        fixture_rx_count++;
    } else if (sr & USART_FLAG_ORE) {
        (void)usart->DR;                    /* ends an overrun left without RXNE */
    }
}
