// Saving a text to a file the user chooses. A cancelled dialog is no failure:
// it answers false and nothing is written.

import { api } from '../../../lib/api';

export async function saveTextFile(fileName: string, content: string): Promise<boolean> {
  const path = await api.attachmentSavePath(fileName);
  if (path === null || path === '') return false;
  await api.writeTextFile(path, content);
  return true;
}
