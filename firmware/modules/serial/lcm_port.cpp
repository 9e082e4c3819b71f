// Serial display module port on USART1, with the display frames and buffers.

#include "lcm_port.h"

#include "stm32f10x.h"

volatile uint8_t USART1_ReceBuf[Usart1MaxReceiveDataNum] = {0};
volatile uint8_t USART1_ReceBuf_Index = 0;
volatile uint8_t USART1_ReceiveTimeCounter = 0;
volatile uint8_t USART1_ReceBuf_OK_Flag = 0;
volatile uint8_t USART1_SendBuf[Usart1MaxSendDataNum] = {LCM_Frame_Header_H, LCM_Frame_Header_L};

#include "lcm_frames.inc"
#include "usart1_port.inc"
