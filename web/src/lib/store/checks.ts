// Answers the store keeps must have the shape the views read: a command that
// answers something else fails like a command error, and the page stays
// usable with what it had.

export class WrongAnswerError extends Error {
  constructor(command: string) {
    super(`命令 ${command} 的应答格式不符`);
    this.name = 'WrongAnswerError';
  }
}

export function arrayAnswer<T>(command: string, value: unknown): T[] {
  if (!Array.isArray(value)) throw new WrongAnswerError(command);
  return value as T[];
}

export function objectAnswer<T>(command: string, value: unknown): T {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new WrongAnswerError(command);
  return value as T;
}

export function numberAnswer(command: string, value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) throw new WrongAnswerError(command);
  return value;
}
