#include "Dht11.h"

#if CAR_BUFFERED

#include "SysTick.h"

// Set when a wait for a line level ran past its bound during the current reading.
static u8 dht11_timed_out;

static inline u8 DQ_In(void) { return GPIO_ReadInputDataBit(GPIOC, GPIO_Pin_0); }

static void DQ_Init(GPIOMode_TypeDef mode)
{
  GPIO_InitTypeDef init;
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOC, ENABLE);
  init.GPIO_Pin = GPIO_Pin_0;
  init.GPIO_Speed = GPIO_Speed_50MHz;
  init.GPIO_Mode = mode;
  GPIO_Init(GPIOC, &init);
}

// Waits while the line reads `level`, for at most `bound_us`; returns 0 on a time-out.
static u8 Wait_While(u8 level, u32 bound_us)
{
  Timeout_Start(bound_us);
  while (DQ_In() == level) {
    if (Timeout_Expired()) {
      dht11_timed_out = 1;
      return 0;
    }
  }
  return 1;
}

void DHT11_OUT_Init(void) { DQ_Init(GPIO_Mode_Out_PP); }

// The line's pull-up holds it high while neither side pulls it low.
void DHT11_IN_Init(void) { DQ_Init(GPIO_Mode_IN_FLOATING); }

// Start signal: at least 18 ms low, then release the line. The pull-up makes the rising
// edge: driving it high instead would fight a sensor that answers while it is still driven.
void DHT11_Rst(void)
{
  DHT11_OUT_Init();
  GPIO_ResetBits(GPIOC, GPIO_Pin_0);
  Delay_ms(20);
  DHT11_IN_Init();
}

// Each bit is a low lead-in followed by a high phase of about 27 us (0) or 70 us (1):
// 35 us after the rise the line tells the two apart. Gives up at the first time-out.
u8 DHT11_Read_Byte(void)
{
  u8 data = 0;
  for (u8 bit = 0; bit < 8; bit++) {
    if (!Wait_While(Bit_RESET, DHT11_TIMEOUT_US)) return 0;
    Delay_us(35);
    u8 value = DQ_In() == Bit_SET ? 1 : 0;
    if (!Wait_While(Bit_SET, DHT11_TIMEOUT_US)) return 0;
    data = (u8)((data << 1) | value);
  }
  return data;
}

u8 Get_TempRH(u8 flag)
{
  // Humidity, its fraction, temperature, its fraction, checksum (not checked).
  u8 Data_Buff[5] = {0, 0, 0, 0, 0};

  dht11_timed_out = 0;
  DHT11_Rst();
  // Once the pull-up has raised the line (it stays low only when something holds it), a
  // sensor that heard the start signal pulls it low within DHT11_ANSWER_US.
  if (Wait_While(Bit_RESET, DHT11_TIMEOUT_US) && Wait_While(Bit_SET, DHT11_ANSWER_US)) {
    // Its answer: 80 us low, 80 us high, then the bits.
    if (Wait_While(Bit_RESET, DHT11_TIMEOUT_US) && Wait_While(Bit_SET, DHT11_TIMEOUT_US)) {
      for (u8 k = 0; k < 5 && !dht11_timed_out; k++) {
        Data_Buff[k] = DHT11_Read_Byte();
      }
      // The answer ends with a 50 us low: the line is driven again only once the sensor
      // has let go of it.
      if (!dht11_timed_out) Wait_While(Bit_RESET, DHT11_TIMEOUT_US);
    }
    if (dht11_timed_out) {
      // Stopped answering: treated as no answer, line left an input.
      for (u8 k = 0; k < 5; k++) Data_Buff[k] = 0;
    } else {
      DHT11_OUT_Init();
      GPIO_SetBits(GPIOC, GPIO_Pin_0);
      Delay_ms(100);
    }
  }
  return flag != 0 ? Data_Buff[2] : Data_Buff[0];
}

// 0xFF, type, 0x00, value, 0xFF with 5 ms between bytes: USART_SendData does not wait.
static void Send_Report(u8 type, u8 value)
{
  const u8 frame[5] = {0xFF, type, 0x00, value, 0xFF};
  for (u8 k = 0; k < 5; k++) {
    if (k != 0) Delay_ms(5);
    USART_SendData(USART1, frame[k]);
  }
}

void Display_Dht11(void)
{
  // The servo tick would disturb the bit timing: pause it, the servo pins hold their level.
  TIM_Cmd(TIM2, DISABLE);
  u8 humidity = Get_TempRH(0);
  Delay_ms(5);
  Send_Report(0x3D, humidity);
  Delay_ms(1000);
  u8 temperature = Get_TempRH(1);
  Delay_ms(5);
  Send_Report(0x3F, temperature);
  TIM_Cmd(TIM2, ENABLE);
  Delay_ms(1000);
}

#endif  // CAR_BUFFERED
