// IIC bus master on PB6/PB7 through bit-band aliases.
//
// Built without optimisation. Every line change is one word write to a bit-band
// alias, so other code may change other GPIOB pins at any time. Line changes written
// one after the other follow each other with no delay; IIC_delay() is the only wait.

#include "iic_master.h"

#include "stm32f10x.h"

void ICC_Config(void)
{
    GPIO_InitTypeDef gpio;

    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);

    gpio.GPIO_Pin = GPIO_Pin_6 | GPIO_Pin_7;
    gpio.GPIO_Speed = GPIO_Speed_50MHz;
    gpio.GPIO_Mode = GPIO_Mode_Out_OD;
    GPIO_Init(GPIOB, &gpio);

    // Release SCL first: SDA then rises while SCL is high, a stop condition.
    SCL = 1;
    SDA = 1;
}

uint8_t IIC_Start(void)
{
    SDA = 1;
    SCL = 1;
    IIC_delay();
    if (!SDA_read) {
        return I2C_ERROR;       // another device holds SDA: bus busy
    }
    SDA = 0;                    // SDA falls while SCL is high
    IIC_delay();
    IIC_delay();
    if (SDA_read) {
        return I2C_ERROR;       // SDA did not follow
    }
    SCL = 0;
    return I2C_SUCESS;
}

void IIC_Stop(void)
{
    SCL = 0;
    SDA = 0;
    IIC_delay();
    SCL = 1;
    IIC_delay();
    IIC_delay();
    SDA = 1;                    // SDA rises while SCL is high
}

void IIC_SendACK(void)
{
    SCL = 0;
    SDA = 0;
    IIC_delay();
    SCL = 1;
    IIC_delay();
    IIC_delay();
    SCL = 0;
}

void IIC_SendNoACK(void)
{
    SCL = 0;
    SDA = 1;
    IIC_delay();
    SCL = 1;
    IIC_delay();
    IIC_delay();
    SCL = 0;
}

uint8_t IIC_SendByte(uint8_t dat)
{
    uint8_t BitCnt;

    SCL = 0;
    SDA = 0;
    for (BitCnt = 0; BitCnt < 8; BitCnt++) {
        if (dat & 0x80) {
            SDA = 1;
        } else {
            SDA = 0;
        }
        IIC_delay();
        SCL = 1;
        IIC_delay();
        IIC_delay();
        dat = (uint8_t)(dat << 1);
        SCL = 0;
    }

    // Ninth clock: SDA released for the receiver's acknowledge.
    SDA = 1;
    IIC_delay();
    SCL = 1;
    IIC_delay();
    IIC_delay();
    if (SDA_read) {
        SCL = 0;
        return I2C_ERROR;
    }
    SCL = 0;
    return I2C_SUCESS;
}

uint8_t IIC_ReceiveByte(void)
{
    uint8_t BitCnt;
    uint8_t dat = 0;

    SCL = 0;
    SDA = 1;                    // the transmitting device drives SDA
    for (BitCnt = 0; BitCnt < 8; BitCnt++) {
        IIC_delay();
        SCL = 1;
        IIC_delay();
        dat = (uint8_t)(dat << 1);
        if (SDA_read) {
            dat |= 0x01;
        }
        SCL = 0;
    }
    return dat;
}
